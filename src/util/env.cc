/*
 * Wraps getenv and setenv in owned strings.
 */
#include "util/env.h"

#include <cstdlib>

#include "util/text.h"

namespace orvex {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later setenv may invalidate the pointer getenv returned.
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace orvex
