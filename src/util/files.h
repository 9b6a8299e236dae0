// Whole-file reading and crash-safe file replacement.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvex {

// The file's bytes. On failure, the system's description of the error
// (std::strerror), such as "No such file or directory".
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// The file's text, which must be valid UTF-8; otherwise the error is
// "invalid UTF-8" (or the system's description when it cannot be read).
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Replaces the file with `content` so that a crash leaves either the old file
// or the new one, whole: writes a temporary file beside it, flushes it to
// stable storage, renames it into place and flushes the directory. `mode` is
// the new file's permission bits from its first byte on. On failure the error
// is the system's description, and the old file is untouched.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content,
                                              unsigned mode = 0644);

// Writes the bytes to the descriptor, going on after interruptions; returns
// how many reached the file (all of them unless the disk is full or the file
// cannot grow).
std::size_t write_bytes(int fd, std::string_view bytes);

// Flushes a directory's entries (a rename inside it) to stable storage.
void sync_directory(const std::filesystem::path& directory);

}  // namespace orvex
