/*
 * Wraps the system calls in functions whose types match the FileOps members exactly; open() is
 * variadic and would not fit its pointer directly.
 */
#include "store/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace orvex {
namespace {

int system_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t system_pread(int fd, void* into, std::size_t size, off_t offset) { return ::pread(fd, into, size, offset); }
ssize_t system_write(int fd, const void* bytes, std::size_t size) { return ::write(fd, bytes, size); }
int system_fsync(int fd) { return ::fsync(fd); }
int system_rename(const char* from, const char* to) { return ::rename(from, to); }

}  // namespace

// Filled by position, so this order must follow the members of FileOps.
FileOps system_file_ops() { return FileOps{system_open, system_pread, system_write, system_fsync, system_rename}; }

}  // namespace orvex
