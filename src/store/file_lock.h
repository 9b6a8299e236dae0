// The exclusive advisory lock on ledger.lock, so that processes sharing a
// data directory take turns appending and rewriting. The file is opened once
// and kept open; the lock is taken and let go around each change.
//
// flock locks belong to the open file, which a forked child shares with its
// parent: a child locking its parent's descriptor would not be kept apart
// from it. So a process never uses a descriptor it did not open itself.
//
// Threads: a FileLock belongs to the thread that owns its ledger.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace orvex {

class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(std::filesystem::path path) : path_(std::move(path)) {}
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  // Blocks until the lock is held (the file is created when missing). False
  // when the file cannot be opened or locked: the caller then carries on
  // unlocked, since the ledger never fails.
  bool acquire();
  void release();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  pid_t opened_by_ = 0;
  bool held_ = false;
};

// Holds the lock for one scope.
class LockScope {
 public:
  explicit LockScope(FileLock& lock) : lock_(lock), held_(lock.acquire()) {}
  ~LockScope() { lock_.release(); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;
  bool held() const { return held_; }
  // Tries once more (the directory may have just been made).
  bool retry() { return held_ = lock_.acquire(); }

 private:
  FileLock& lock_;
  bool held_;
};

}  // namespace orvex
