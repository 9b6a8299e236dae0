// An exclusive advisory lock on a small file beside the ledger, so that
// processes sharing a data directory take turns appending and rewriting.
#pragma once

#include <filesystem>

namespace orvex {

class FileLock {
 public:
  // Blocks until the lock on `path` (created when missing) is held. When the
  // file cannot be opened or locked, the lock holds nothing and the caller
  // carries on unlocked: the ledger never fails.
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace orvex
