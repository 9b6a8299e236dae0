#include "canon/patterns.h"

#include <re2/re2.h>

namespace orvex::canon_detail {
namespace {

// The volatile-name and e-mail patterns match Unicode text: under (?i) the
// letter s also matches U+017F and k also matches U+212A. The number and phone
// patterns are byte-oriented (Latin-1 mode) so that \b and the white-space
// class are ASCII-only; every character they can match is ASCII, so a match
// never starts or ends inside a multi-byte UTF-8 character. RE2 has no `\v` in
// `\s`, so the white-space class is written out. RE2's `$` without multi-line
// mode matches only at the very end of the text (not before a final line feed),
// and its matching is leftmost-first, as these patterns require.
struct FixedPatterns {
  RE2 volatile_name;
  RE2 email;
  RE2 long_number;
  RE2 phone;

  FixedPatterns()
      : volatile_name(re2::StringPiece(kVolatileNamePattern.data(), kVolatileNamePattern.size()), unicode_options()),
        email(re2::StringPiece(kEmailPattern.data(), kEmailPattern.size()), unicode_options()),
        long_number(re2::StringPiece(kLongNumberPattern.data(), kLongNumberPattern.size()), ascii_options()),
        phone(re2::StringPiece(kPhonePattern.data(), kPhonePattern.size()), ascii_options()) {}

  static RE2::Options unicode_options() {
    RE2::Options options;
    options.set_log_errors(false);
    return options;
  }
  static RE2::Options ascii_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
  }
};

// Compiled on first use; C++ guarantees the one-time initialisation is
// thread-safe, and RE2 objects are safe to share for matching.
const FixedPatterns& fixed_patterns() {
  static const FixedPatterns patterns;
  return patterns;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_word(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A character the phone pattern may hold between its first and last digit.
bool is_phone_character(char c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case '(': case ')': case '.': case '-':
      return true;
    default:
      return is_ascii_digit(c);
  }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Every volatile word ends in one of these two letters, in any case. Under the
// pattern's case folding only s and k have non-ASCII partners (U+017F and
// U+212A); k occurs in no word and s ends only "ts", so "t" followed by U+017F
// is the one other ending. Any other name is not volatile, and the regular
// expression is spared for it.
bool may_be_volatile(std::string_view name) {
  if (name.ends_with("\xC5\xBF")) return name.size() >= 3 && ascii_lower(name[name.size() - 3]) == 't';
  if (name.size() < 2) return false;
  const char ending[2] = {ascii_lower(name[name.size() - 2]), ascii_lower(name.back())};
  for (const char* word_end : {"id", "ts", "mp", "at", "me", "te", "ce"}) {
    if (ending[0] == word_end[0] && ending[1] == word_end[1]) return true;
  }
  return false;
}

// True when the long-number pattern can match: a run of nine or more ASCII
// digits with no ASCII word character on either side.
bool may_hold_long_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    if (end - i >= 9 && (i == 0 || !is_ascii_word(text[i - 1])) && (end == text.size() || !is_ascii_word(text[end]))) {
      return true;
    }
    i = end;
  }
  return false;
}

// True when the phone pattern can match: within one run of phone characters,
// two digits at least seven positions apart.
bool may_hold_phone(std::string_view text) {
  std::size_t first_digit = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_phone_character(text[i])) {
      first_digit = std::string_view::npos;
    } else if (is_ascii_digit(text[i])) {
      if (first_digit == std::string_view::npos) {
        first_digit = i;
      } else if (i - first_digit >= 7) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool is_volatile_name(std::string_view name) {
  if (!may_be_volatile(name)) return false;
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), fixed_patterns().volatile_name);
}

TextReplacements redact_text(std::string& text) {
  const FixedPatterns& patterns = fixed_patterns();
  TextReplacements replaced;
  // Each pattern runs only when a byte-level scan shows it can match, which
  // most strings of a state cannot. The scans are exact for the number and
  // phone patterns and never skip a match; RE2 still does all the rewriting.
  if (text.find('@') != std::string::npos) replaced.emails = RE2::GlobalReplace(&text, patterns.email, "<email>");
  if (may_hold_long_number(text)) replaced.long_numbers = RE2::GlobalReplace(&text, patterns.long_number, "<num>");
  if (may_hold_phone(text)) replaced.phones = RE2::GlobalReplace(&text, patterns.phone, "<phone>");
  return replaced;
}

}  // namespace orvex::canon_detail
