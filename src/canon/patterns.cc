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
      : volatile_name(
            "(?i)(^|_)(id|uuid|guid|timestamp|ts|created_?at|updated_?at|time|datetime|date|nonce|"
            "session_?id|request_?id|trace_?id|span_?id)$",
            unicode_options()),
        email("(?i)[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}", unicode_options()),
        long_number("\\b[0-9]{9,}\\b", ascii_options()),
        phone("\\+?[0-9][0-9\\t\\n\\v\\f\\r ().\\-]{6,}[0-9]", ascii_options()) {}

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

// The volatile words all end in d, e, p, s or t (any case), or in U+017F, the
// long s that folds to s. A name ending otherwise cannot match, which spares
// the regular expression for most names.
bool may_be_volatile(std::string_view name) {
  if (name.empty()) return false;
  switch (name.back()) {
    case 'd': case 'D': case 'e': case 'E': case 'p': case 'P':
    case 's': case 'S': case 't': case 'T':
      return true;
    default:
      return name.ends_with("\xC5\xBF");
  }
}

}  // namespace

bool is_volatile_name(std::string_view name) {
  if (!may_be_volatile(name)) return false;
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), fixed_patterns().volatile_name);
}

void redact_text(std::string& text) {
  const FixedPatterns& patterns = fixed_patterns();
  // Cheap byte-level checks first: an address needs an "@"; a long number
  // needs nine ASCII digits; a phone number needs at least eight characters,
  // two of them ASCII digits (its middle may be separators only).
  if (text.find('@') != std::string::npos) RE2::GlobalReplace(&text, patterns.email, "<email>");
  if (text.size() < 8) return;
  std::size_t digits = 0;
  for (const char c : text) digits += is_ascii_digit(c) ? 1 : 0;
  if (digits >= 9) RE2::GlobalReplace(&text, patterns.long_number, "<num>");
  if (digits >= 2) RE2::GlobalReplace(&text, patterns.phone, "<phone>");
}

}  // namespace orvex::canon_detail
