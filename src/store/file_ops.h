// The file operations the ledger makes on ledger.log and its rewrite file:
// open, positioned read, write, fsync and rename. They go through one table
// of function pointers that holds the system calls; tests put their own in
// its place to make a call fail (EACCES, EIO, ENOSPC, ...) or to record the
// order of the calls. Production never changes the table, so it pays one
// indirect call per operation and nothing else.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace orvex {

struct FileOps {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*pread)(int fd, void* into, std::size_t size, off_t offset);
  ssize_t (*write)(int fd, const void* bytes, std::size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};

// The system calls, as a table.
FileOps system_file_ops();

// The table the ledger uses; the system calls unless a test replaced them.
FileOps& file_ops();

}  // namespace orvex
