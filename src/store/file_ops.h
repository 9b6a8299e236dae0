// The file operations the ledger makes on ledger.log and its rewrite files:
// open, positioned read, write, fsync and rename. A ledger is handed a table
// of them when it is opened (LedgerOptions::files) and passes it on to every
// piece that touches those files, its rewrite thread included; tests hand in
// their own table to make a call fail (EACCES, EIO, ENOSPC, ...) or to record
// the order of the calls. The table is plain function pointers, copied where
// it is used: any thread may call through it.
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

}  // namespace orvex
