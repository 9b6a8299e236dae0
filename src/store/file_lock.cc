/*
 * Takes and drops an exclusive flock on one file, opening it on the first acquire() and reusing
 * that descriptor afterwards. The opener's process id decides ownership: after a fork, acquire()
 * in the child opens a descriptor of its own, and release() leaves an inherited one alone.
 */
#include "store/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvex {

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      opened_by_(other.opened_by_),
      held_(std::exchange(other.held_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  path_ = std::move(other.path_);
  fd_ = std::exchange(other.fd_, -1);
  opened_by_ = other.opened_by_;
  held_ = std::exchange(other.held_, false);
  return *this;
}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

bool FileLock::acquire() {
  // Acquisitions are not counted: after two, one release() lets go.
  if (held_ && opened_by_ == ::getpid()) return true;
  if (fd_ >= 0 && opened_by_ != ::getpid()) {
    // A parent's: closing this copy leaves the parent's lock alone.
    ::close(fd_);
    fd_ = -1;
    held_ = false;
  }
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    opened_by_ = ::getpid();
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  held_ = true;
  return true;
}

void FileLock::release() {
  // Unlocking an inherited descriptor in a forked child would drop the parent's lock too.
  if (!held_ || opened_by_ != ::getpid()) return;
  held_ = false;
  ::flock(fd_, LOCK_UN);
}

}  // namespace orvex
