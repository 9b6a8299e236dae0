// Files built into the program (cmake/embed_files.cmake): the pages the
// servers show and what they load, served from memory.
#pragma once

#include <span>
#include <string_view>

namespace orvex {

struct EmbeddedFile {
  std::string_view path;          // as requested, such as "/ui/app.js"
  std::string_view content_type;  // such as "text/javascript; charset=utf-8"
  std::string_view bytes;
};

// The file served under exactly `path`, or nothing.
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path);

// The headers every embedded page is sent with: it runs only its own
// scripts, talks only to its own origin, cannot be framed by another site,
// and its responses are not sniffed into another type.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace orvex
