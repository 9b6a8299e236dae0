#include "store/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "store/record.h"

namespace orvex {
namespace {

// Lines are read in steps of this size, small enough for the cache.
constexpr std::size_t kReadStep = 1 << 20;

}  // namespace

std::filesystem::path lock_path(const std::filesystem::path& ledger_path) {
  return ledger_path.parent_path() / "ledger.lock";
}

std::filesystem::path rewrite_path(const std::filesystem::path& ledger_path) {
  std::filesystem::path path = ledger_path;
  path.replace_extension("log.tmp");
  return path;
}

int open_log(const FileOps& files, const std::filesystem::path& path, int flags, mode_t mode) {
  return files.open(path.c_str(), flags | O_CLOEXEC, mode);
}

std::size_t write_to_log(const FileOps& files, int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = files.write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  return written;
}

ssize_t read_log_at(const FileOps& files, int fd, char* into, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = files.pread(fd, into, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool read_padded_line(const LogSource& source, LogPlace place, std::string& text) {
  if (place.offset >= kUnwrittenBase) {
    const std::uint64_t at = place.offset - kUnwrittenBase;
    if (source.unwritten == nullptr || at >= source.unwritten->size()) return false;
    const std::string& line = (*source.unwritten)[at];
    if (line.size() != place.length) return false;
    text.assign(line);
    text.resize(line.size() + kLinePadding, '\0');
    return true;
  }
  if (source.fd < 0) return false;
  text.assign(place.length + kLinePadding, '\0');
  return read_log_at(*source.files, source.fd, text.data(), place.length, place.offset) ==
         static_cast<ssize_t>(place.length);
}

void sync_directory_of(const FileOps& files, const std::filesystem::path& path) {
  const std::filesystem::path directory = path.parent_path();
  const int fd = open_log(files, directory.empty() ? "." : directory, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  files.fsync(fd);
  ::close(fd);
}

bool ends_unterminated(const FileOps& files, int fd, std::uint64_t size) {
  if (size == 0) return false;
  char last = 0;
  return read_log_at(files, fd, &last, 1, size - 1) != 1 || last != '\n';
}

FileState file_state(const struct stat& info) {
  return FileState{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

std::shared_ptr<const int> own_descriptor(int fd) {
  if (fd < 0) return nullptr;
  return std::shared_ptr<const int>(new int(fd), [](const int* owned) {
    ::close(*owned);
    delete owned;
  });
}

std::shared_ptr<const int> hold_descriptor(int fd) { return own_descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

std::int64_t read_lines(const FileOps& files, int fd, std::uint64_t from, std::uint64_t to,
                        const std::function<bool(std::string_view, std::uint64_t, bool)>& line) {
  std::vector<char> block;
  std::uint64_t start = from;  // file offset of block[0]
  std::size_t held = 0;
  std::uint64_t done = from;   // offset after the last complete line
  while (start + held < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadStep, to - start - held));
    block.resize(held + want + kLinePadding);
    const ssize_t n = read_log_at(files, fd, block.data() + held, want, start + held);
    if (n < 0) return -1;
    if (n == 0) break;  // cut short since it was measured
    held += static_cast<std::size_t>(n);
    std::memset(block.data() + held, 0, kLinePadding);
    std::size_t at = 0;
    while (const void* found = std::memchr(block.data() + at, '\n', held - at)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - block.data());
      if (end > at) line(std::string_view(block.data() + at, end - at), start + at, false);
      at = end + 1;
    }
    done = start + at;
    // Keep the unfinished line for the next step.
    std::memmove(block.data(), block.data() + at, held - at);
    start += at;
    held -= at;
  }
  if (held > 0) {
    block.resize(held + kLinePadding);
    std::memset(block.data() + held, 0, kLinePadding);
    if (line(std::string_view(block.data(), held), start, true)) done = start + held;
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace orvex
