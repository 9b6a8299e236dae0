// ledger.log as a file: its paths, its identity, reading its lines from an
// offset, and writing to it, every call through the file operations of
// store/file_ops.h. Appends and rewrites happen under the lock on ledger.lock;
// a rewrite reaches stable storage before it replaces the old file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvex {

std::filesystem::path lock_path(const std::filesystem::path& ledger_path);
std::filesystem::path rewrite_path(const std::filesystem::path& ledger_path);

// Opens through file_ops(), always close-on-exec.
int open_log(const std::filesystem::path& path, int flags, mode_t mode = 0);
// Writes every byte unless the file cannot take them; gives how many it took.
std::size_t write_to_log(int fd, std::string_view bytes);
// pread, going on after interruptions.
ssize_t read_log_at(int fd, char* into, std::size_t size, std::uint64_t offset);
// The `length` bytes at `offset` into `text`, followed there by kLinePadding
// zero bytes, as the padded line readers take them; false when they cannot
// be read whole.
bool read_padded_line(int fd, std::uint64_t offset, std::uint32_t length, std::string& text);
// Flushes the entries of the directory holding `path` (a rename in it).
void sync_directory_of(const std::filesystem::path& path);
// Whether the file's last byte (of `size`) is something other than a line feed.
bool ends_unterminated(int fd, std::uint64_t size);

// What tells one state of the file from another: which file, how long, and
// its modification and status change times in nanoseconds.
struct FileState {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  bool operator==(const FileState&) const = default;
};
FileState file_state(const struct stat& info);

// A descriptor kept open, so the file's inode number cannot be handed to a
// newer file while it is held; closed with the last copy.
std::shared_ptr<const int> hold_descriptor(int fd);

// Reads the file from `from` to `to` in blocks and calls `line` for every
// complete line that is not empty, with its offset; the line is followed in
// memory by kLinePadding readable bytes. An unterminated last piece is given
// too, flagged, so the caller may take it when it is valid on its own.
// Gives the offset after the last complete line, or -1 when a read fails.
std::int64_t read_lines(int fd, std::uint64_t from, std::uint64_t to,
                        const std::function<bool(std::string_view line, std::uint64_t offset, bool unterminated)>& line);

}  // namespace orvex
