#include "shared/hit_count.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace orvex {
namespace {

std::filesystem::path counter_path(const std::filesystem::path& data_dir) { return data_dir / "shared-hits"; }

std::uint64_t read_count(int fd) {
  char buffer[32];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return 0;
  std::uint64_t count = 0;
  std::from_chars(buffer, buffer + n, count);  // a damaged file counts from 0 again
  return count;
}

}  // namespace

void count_shared_hit(const std::filesystem::path& data_dir) { count_shared_hits(data_dir, 1); }

void count_shared_hits(const std::filesystem::path& data_dir, std::uint64_t hits) {
  if (hits == 0) return;
  const int fd = ::open(counter_path(data_dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX) == 0) {
    // The count only grows, so the new text is never shorter than the old:
    // writing it over the start of the file replaces it whole.
    const std::string text = std::to_string(read_count(fd) + hits) + "\n";
    (void)::pwrite(fd, text.data(), text.size(), 0);
  }
  ::close(fd);  // also releases the lock
}

std::uint64_t shared_hits(const std::filesystem::path& data_dir) {
  const int fd = ::open(counter_path(data_dir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const std::uint64_t count = read_count(fd);
  ::close(fd);
  return count;
}

}  // namespace orvex
