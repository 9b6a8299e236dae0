// The Unicode text operations of the canonical form: full lower-casing,
// trimming of white space, and UTF-16 code-unit order. Private to the canon
// module; all take and give UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace orvex::canon_detail {

// The default full lowercase mapping (root locale): one character may become
// several, and a capital sigma that ends a word becomes the final sigma.
std::string lowercase_full(std::string_view text);

// The text without the white-space characters at both ends. White space is the
// fixed set tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000; it never changes between releases.
std::string_view trim_white_space(std::string_view text);
bool is_white_space(char32_t code_point);

// Compares two texts as sequences of UTF-16 code units. It differs from byte
// order only where a character above U+FFFF meets one from U+E000 to U+FFFF.
bool utf16_less(std::string_view a, std::string_view b);

// True when byte order and UTF-16 order may disagree for this text, that is
// when it holds a character above U+FFFF.
bool has_supplementary(std::string_view text);

}  // namespace orvex::canon_detail
