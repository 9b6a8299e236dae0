// ledger.log as a file: its paths, its identity, reading its lines from an
// offset, and writing to it, every call through the FileOps the ledger was
// opened with. Appends and rewrites happen under the lock on ledger.lock; a
// rewrite reaches stable storage before it replaces the old file. Nothing
// here keeps state: any thread may call it on descriptors it owns.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/file_ops.h"

namespace orvex {

std::filesystem::path lock_path(const std::filesystem::path& ledger_path);
std::filesystem::path rewrite_path(const std::filesystem::path& ledger_path);

// Opens through `files`, always close-on-exec.
int open_log(const FileOps& files, const std::filesystem::path& path, int flags, mode_t mode = 0);
// Writes every byte unless the file cannot take them; gives how many it took.
std::size_t write_to_log(const FileOps& files, int fd, std::string_view bytes);
// pread, going on after interruptions.
ssize_t read_log_at(const FileOps& files, int fd, char* into, std::size_t size, std::uint64_t offset);
// Flushes the entries of the directory holding `path` (a rename in it).
void sync_directory_of(const FileOps& files, const std::filesystem::path& path);
// Whether the file's last byte (of `size`) is something other than a line feed.
bool ends_unterminated(const FileOps& files, int fd, std::uint64_t size);

// A line of the log: where it starts and how long it is (without its line feed).
struct LogPlace {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// Places from here on name lines that never reached the file (a full disk, a
// read-only directory): the ledger keeps them in memory, in order, and only
// its in-memory index points to them.
inline constexpr std::uint64_t kUnwrittenBase = std::uint64_t{1} << 62;

// Where the lines an index points to are read from: the log open as `fd`,
// and the lines kept in memory when some could not be written.
struct LogSource {
  const FileOps* files = nullptr;
  int fd = -1;
  const std::vector<std::string>* unwritten = nullptr;
};

// The line at `place` into `text`, followed there by kLinePadding zero bytes,
// as the padded line readers take it; false when it cannot be read whole.
bool read_padded_line(const LogSource& source, LogPlace place, std::string& text);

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

// Owns `fd` (closed with the last copy); while it is held, the file's inode
// number cannot be handed to a newer file.
std::shared_ptr<const int> own_descriptor(int fd);
// A duplicate of `fd`, owned likewise.
std::shared_ptr<const int> hold_descriptor(int fd);

// Reads the file from `from` to `to` in blocks and calls `line` for every
// complete line that is not empty, with its offset; the line is followed in
// memory by kLinePadding readable bytes. An unterminated last piece is given
// too, flagged, so the caller may take it when it is valid on its own.
// Gives the offset after the last complete line, or -1 when a read fails.
std::int64_t read_lines(const FileOps& files, int fd, std::uint64_t from, std::uint64_t to,
                        const std::function<bool(std::string_view line, std::uint64_t offset, bool unterminated)>& line);

}  // namespace orvex
