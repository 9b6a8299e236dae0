// Test versions of the ledger's file operations. Ledgers in these tests are
// opened with test_file_ops() (open_test_ledger), whose calls go to the table
// in file_ops_in_use(): the system's, unless an object below put its own in
// place for its life. A FileFaults records each call (with the path it
// concerns) and can make it fail with a chosen errno when it concerns a
// chosen file. Works as root, where permissions stop nothing. Calls may come
// from several threads (the ledger writes a rewrite on a thread of its own).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "store/file_ops.h"
#include "store/ledger.h"

namespace orvex::testkit {

inline FileOps& file_ops_in_use() {
  static FileOps ops = system_file_ops();
  return ops;
}

inline FileOps test_file_ops() {
  return FileOps{
      [](const char* path, int flags, mode_t mode) { return file_ops_in_use().open(path, flags, mode); },
      [](int fd, void* into, std::size_t size, off_t offset) { return file_ops_in_use().pread(fd, into, size, offset); },
      [](int fd, const void* bytes, std::size_t size) { return file_ops_in_use().write(fd, bytes, size); },
      [](int fd) { return file_ops_in_use().fsync(fd); },
      [](const char* from, const char* to) { return file_ops_in_use().rename(from, to); },
  };
}

// A ledger whose file calls go through test_file_ops().
inline Ledger open_test_ledger(const std::filesystem::path& data_dir, LedgerOptions options = {}) {
  options.files = test_file_ops();
  return Ledger::open(data_dir, std::move(options));
}

class FileFaults {
 public:
  enum class Call { open, read, write, fsync, rename };

  // One call made: what, on which file (by name; "." style paths kept as given),
  // and the errno it was made to fail with (0 when it went through).
  struct Made {
    Call call;
    std::string path;
    int failed_with = 0;
  };

  // A fault: calls of that kind on files whose name ends with `path_suffix`
  // fail with `error`; `read_only_opens` limits an open fault to opens for reading.
  struct Fault {
    Call call;
    std::string path_suffix;
    int error;
    bool read_only_opens = false;
  };
  // A fault as one case of a table.
  struct NamedFault {
    const char* name;
    Fault fault;
  };

  FileFaults() {
    saved_ = file_ops_in_use();
    current() = this;
    file_ops_in_use() = FileOps{faulty_open, faulty_pread, faulty_write, faulty_fsync, faulty_rename};
  }
  ~FileFaults() {
    file_ops_in_use() = saved_;
    current() = nullptr;
  }
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  void add(Fault fault) {
    std::lock_guard guard(mutex_);
    faults_.push_back(std::move(fault));
  }
  void clear_faults() {
    std::lock_guard guard(mutex_);
    faults_.clear();
    room_.clear();
  }
  // Writes to files whose name ends with `path_suffix` take `bytes` more in
  // all, then fail with ENOSPC, as on a disk that fills up (a write that
  // does not fit is cut short first).
  void limit_room(std::string path_suffix, std::size_t bytes) {
    std::lock_guard guard(mutex_);
    room_.emplace_back(std::move(path_suffix), bytes);
  }
  // Read once no other thread makes calls.
  const std::vector<Made>& calls() const { return calls_; }
  void clear_calls() {
    std::lock_guard guard(mutex_);
    calls_.clear();
  }

 private:
  std::mutex mutex_;
  FileOps saved_{};
  std::vector<Fault> faults_;
  std::vector<Made> calls_;
  std::map<int, std::string> open_paths_;
  std::vector<std::pair<std::string, std::size_t>> room_;

  // How much of a write of `size` bytes to `path` fits (all when no room is set).
  std::size_t fitting(const std::string& path, std::size_t size) {
    std::lock_guard guard(mutex_);
    for (auto& [suffix, left] : room_) {
      if (!path.ends_with(suffix)) continue;
      const std::size_t fits = std::min(size, left);
      left -= fits;
      return fits;
    }
    return size;
  }

  static FileFaults*& current() {
    static FileFaults* instance = nullptr;
    return instance;
  }

  // The errno a call fails with, or 0; records the call either way.
  int decide(Call call, const std::string& path, int flags = 0) {
    std::lock_guard guard(mutex_);
    int error = 0;
    for (const Fault& fault : faults_) {
      if (fault.call != call || !path.ends_with(fault.path_suffix)) continue;
      if (fault.read_only_opens && (flags & O_ACCMODE) != O_RDONLY) continue;
      error = fault.error;
      break;
    }
    calls_.push_back(Made{call, path, error});
    return error;
  }

  // The path the descriptor was opened under while it still names that file;
  // otherwise (a descriptor duplicated from it, or a number reused by another
  // file) the file's path as the system knows it.
  std::string path_of(int fd) {
    std::lock_guard guard(mutex_);
    struct stat held {}, named {};
    const auto it = open_paths_.find(fd);
    if (it != open_paths_.end() && ::fstat(fd, &held) == 0 && ::stat(it->second.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return it->second;
    }
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) return std::string(target, static_cast<std::size_t>(n));
    return it == open_paths_.end() ? std::string("?") : it->second;
  }

  static int faulty_open(const char* path, int flags, mode_t mode) {
    FileFaults& self = *current();
    if (const int error = self.decide(Call::open, path, flags)) {
      errno = error;
      return -1;
    }
    const int fd = self.saved_.open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard guard(self.mutex_);
      self.open_paths_[fd] = path;
    }
    return fd;
  }
  static ssize_t faulty_pread(int fd, void* into, std::size_t size, off_t offset) {
    FileFaults& self = *current();
    if (const int error = self.decide(Call::read, self.path_of(fd))) {
      errno = error;
      return -1;
    }
    return self.saved_.pread(fd, into, size, offset);
  }
  static ssize_t faulty_write(int fd, const void* bytes, std::size_t size) {
    FileFaults& self = *current();
    const std::string path = self.path_of(fd);
    if (const int error = self.decide(Call::write, path)) {
      errno = error;
      return -1;
    }
    const std::size_t fits = self.fitting(path, size);
    if (fits == 0 && size > 0) {
      errno = ENOSPC;
      return -1;
    }
    return self.saved_.write(fd, bytes, fits);
  }
  static int faulty_fsync(int fd) {
    FileFaults& self = *current();
    if (const int error = self.decide(Call::fsync, self.path_of(fd))) {
      errno = error;
      return -1;
    }
    return self.saved_.fsync(fd);
  }
  static int faulty_rename(const char* from, const char* to) {
    FileFaults& self = *current();
    if (const int error = self.decide(Call::rename, std::string(from) + " -> " + to)) {
      errno = error;
      return -1;
    }
    return self.saved_.rename(from, to);
  }
};

}  // namespace orvex::testkit
