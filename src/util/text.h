// UTF-8 text checks and repairs.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

// Removes white space (space, tab, line feed, carriage return, vertical tab,
// form feed) from both ends.
std::string_view trim_ascii(std::string_view text);

}  // namespace orvex
