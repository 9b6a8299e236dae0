// The fixed patterns of redaction: volatile member names, and the e-mail
// addresses, long numbers and phone numbers rewritten inside string values.
// Private to the canon module.
#pragma once

#include <string>
#include <string_view>

namespace orvex::canon_detail {

// The four expressions (RE2 syntax). The volatile-name and e-mail patterns
// match Unicode text; the number and phone patterns are matched byte by byte
// (Latin-1 mode), so that \b and the white-space class are ASCII-only.
inline constexpr std::string_view kVolatileNamePattern =
    "(?i)(^|_)(id|uuid|guid|timestamp|ts|created_?at|updated_?at|time|datetime|date|nonce|"
    "session_?id|request_?id|trace_?id|span_?id)$";
inline constexpr std::string_view kEmailPattern = "(?i)[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}";
inline constexpr std::string_view kLongNumberPattern = "\\b[0-9]{9,}\\b";
inline constexpr std::string_view kPhonePattern = "\\+?[0-9][0-9\\t\\n\\v\\f\\r ().\\-]{6,}[0-9]";

// True when a member with this name is volatile (an identifier, a timestamp
// and the like) and is left out of the canonical state.
bool is_volatile_name(std::string_view name);

// How many matches of each kind redact_text replaced.
struct TextReplacements {
  int emails = 0;
  int long_numbers = 0;
  int phones = 0;
};

// Rewrites e-mail addresses to "<email>", then long numbers to "<num>", then
// phone numbers to "<phone>", each step on the result of the one before, and
// says how many of each it replaced. Linear in the length of the text.
TextReplacements redact_text(std::string& text);

}  // namespace orvex::canon_detail
