/*
 * Scans the caller's array for an exact path; the result points into that array.
 */
#include "util/embedded_file.h"

namespace orvex {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const EmbeddedFile& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace orvex
