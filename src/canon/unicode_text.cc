#include "canon/unicode_text.h"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orvex::canon_detail {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The first UTF-16 code unit of a code point: itself in the basic plane, the
// high surrogate above it.
std::uint32_t first_code_unit(std::int32_t code_point) {
  return code_point >= 0x10000 ? 0xD800 + ((code_point - 0x10000) >> 10) : static_cast<std::uint32_t>(code_point);
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string lowercase_full(std::string_view text) {
  if (is_ascii(text)) {
    // ASCII lowers to ASCII, letter for letter, in every locale-independent mapping.
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool utf16_less(std::string_view a, std::string_view b) {
  const auto [in_a, in_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (in_a == a.end() || in_b == b.end()) return a.size() < b.size();
  // Both texts agree up to the mismatch, so the character holding it starts at
  // the same offset in each.
  auto start = static_cast<std::int32_t>(in_a - a.begin());
  while (start > 0 && is_continuation_byte(a[static_cast<std::size_t>(start)])) --start;
  const auto* bytes_a = reinterpret_cast<const std::uint8_t*>(a.data());
  const auto* bytes_b = reinterpret_cast<const std::uint8_t*>(b.data());
  std::int32_t offset_a = start;
  std::int32_t offset_b = start;
  UChar32 char_a;
  UChar32 char_b;
  U8_NEXT(bytes_a, offset_a, static_cast<std::int32_t>(a.size()), char_a);
  U8_NEXT(bytes_b, offset_b, static_cast<std::int32_t>(b.size()), char_b);
  if (char_a < 0 || char_b < 0) {
    // Not UTF-8 (parsed JSON never gives this): plain byte order keeps the
    // comparison a strict order.
    return static_cast<unsigned char>(*in_a) < static_cast<unsigned char>(*in_b);
  }
  const std::uint32_t unit_a = first_code_unit(char_a);
  const std::uint32_t unit_b = first_code_unit(char_b);
  if (unit_a != unit_b) return unit_a < unit_b;
  return char_a < char_b;  // same high surrogate: the low surrogates follow code point order
}

bool has_supplementary(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

}  // namespace orvex::canon_detail
