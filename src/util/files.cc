/*
 * Wraps POSIX file calls, handing failures back as the text of errno and retrying reads and writes
 * that a signal interrupts. Replacement builds on the other helpers: write_bytes fills a temporary
 * file, which is flushed and renamed over the target, and sync_directory then flushes the rename
 * itself. That order must hold, since renaming before the flush could leave the target's name on
 * incomplete content after a crash.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/text.h"

namespace orvex {
namespace {

std::string system_error() { return std::strerror(errno); }

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error());
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      const std::string error = system_error();
      ::close(fd);
      return std::unexpected(error);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto content = read_file(path);
  // A failed read skips this check and keeps its system error.
  if (content && !is_valid_utf8(*content)) return std::unexpected("invalid UTF-8");
  return content;
}

std::size_t write_bytes(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A write may accept only part of the bytes, so the next one starts after those already taken.
    written += static_cast<std::size_t>(n);
  }
  return written;
}

void sync_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content,
                                              unsigned mode) {
  // Beside the target because rename cannot cross file systems; the process id keeps two processes
  // from writing the same temporary file.
  std::filesystem::path temporary = path;
  temporary += ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(system_error());
  // The umask may have narrowed the mode; a file meant to be private stays private either way.
  ::fchmod(fd, mode);
  if (write_bytes(fd, content) != content.size() || ::fsync(fd) != 0) {
    const std::string error = system_error();
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string error = system_error();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  sync_directory(path.parent_path());
  return {};
}

}  // namespace orvex
