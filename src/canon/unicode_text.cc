#include "canon/unicode_text.h"

#include <dlfcn.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace orvex::canon_detail {
namespace {

// ICU's lower-casing, opened the first time a text that is not ASCII is
// lowered: most states are ASCII, and a command that never meets such a text
// does not map and relocate ICU and its 30 MB data library at start-up. The
// names are the versioned ones ICU's headers rename its functions to, and the
// SONAME is the one the development package links against.
#define ORVEX_ICU_TEXT(name) #name
#define ORVEX_ICU_NAME(name) ORVEX_ICU_TEXT(name)
constexpr const char* kIcuLibrary = "libicuuc.so." U_ICU_VERSION_SHORT;

struct IcuCase {
  decltype(&::u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&::u_strToLower) to_lower = nullptr;
  decltype(&::u_strToUTF8WithSub) to_utf8 = nullptr;
};

// Lower-casing decides fingerprints: without it no answer can be filed, so a
// missing library stops the program with its reason rather than guess.
[[noreturn]] void icu_unavailable(const std::string& why) {
  std::fprintf(stderr, "orvex: cannot load the Unicode library %s: %s (install libicu%s)\n", kIcuLibrary,
               why.c_str(), U_ICU_VERSION_SHORT);
  std::exit(2);
}

IcuCase open_icu() {
  // Never closed: the library stays for the life of the process.
  void* handle = dlopen(kIcuLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    icu_unavailable(reason ? reason : "unknown reason");
  }
  IcuCase icu;
  icu.from_utf8 = reinterpret_cast<decltype(icu.from_utf8)>(dlsym(handle, ORVEX_ICU_NAME(u_strFromUTF8WithSub)));
  icu.to_lower = reinterpret_cast<decltype(icu.to_lower)>(dlsym(handle, ORVEX_ICU_NAME(u_strToLower)));
  icu.to_utf8 = reinterpret_cast<decltype(icu.to_utf8)>(dlsym(handle, ORVEX_ICU_NAME(u_strToUTF8WithSub)));
  if (!icu.from_utf8 || !icu.to_lower || !icu.to_utf8) icu_unavailable("it lacks the case functions");
  return icu;
}

const IcuCase& icu_case() {
  static const IcuCase icu = open_icu();
  return icu;
}

// Runs one of ICU's preflighting calls: first with the buffer as it is, then,
// when ICU says the result needs more room, once more with that room.
template <typename Unit, typename Call>
std::vector<Unit> preflighted(std::size_t first_guess, Call call) {
  std::vector<Unit> out(std::max<std::size_t>(first_guess, 1));
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t needed = call(out.data(), static_cast<std::int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(needed));
    status = U_ZERO_ERROR;
    needed = call(out.data(), static_cast<std::int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status)) icu_unavailable(std::string("case mapping failed: error ") + std::to_string(status));
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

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
  const IcuCase& icu = icu_case();
  const auto length = static_cast<std::int32_t>(text.size());
  // Invalid UTF-8 (parsed JSON never holds any) becomes U+FFFD.
  const auto utf16 = preflighted<UChar>(text.size(), [&](UChar* out, std::int32_t room, UErrorCode* status) {
    std::int32_t written = 0;
    icu.from_utf8(out, room, &written, text.data(), length, 0xFFFD, nullptr, status);
    return written;
  });
  // The root locale (""): the default full mapping, final sigma included.
  const auto lowered = preflighted<UChar>(utf16.size() + 8, [&](UChar* out, std::int32_t room, UErrorCode* status) {
    return icu.to_lower(out, room, utf16.data(), static_cast<std::int32_t>(utf16.size()), "", status);
  });
  const auto utf8 = preflighted<char>(text.size() + 8, [&](char* out, std::int32_t room, UErrorCode* status) {
    std::int32_t written = 0;
    icu.to_utf8(out, room, &written, lowered.data(), static_cast<std::int32_t>(lowered.size()), 0xFFFD, nullptr,
                status);
    return written;
  });
  return std::string(utf8.begin(), utf8.end());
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
    // The last character starts after its continuation bytes; decoding it
    // forward keeps ICU's rules for malformed bytes (U8_PREV would call into
    // the library itself, which lower-casing alone loads).
    std::int32_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation_byte(text[static_cast<std::size_t>(start)])) --start;
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, end, c);
    if (next != end) {
      start = end - 1;  // a stray byte: a character of its own
      c = -1;
    }
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = start;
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
