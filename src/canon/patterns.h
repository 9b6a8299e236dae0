// The fixed patterns of redaction: volatile member names, and the e-mail
// addresses, long numbers and phone numbers rewritten inside string values.
// Private to the canon module.
#pragma once

#include <string>
#include <string_view>

namespace orvex::canon_detail {

// True when a member with this name is volatile (an identifier, a timestamp
// and the like) and is left out of the canonical state.
bool is_volatile_name(std::string_view name);

// Rewrites e-mail addresses to "<email>", then long numbers to "<num>", then
// phone numbers to "<phone>", each step on the result of the one before.
// Linear in the length of the text.
void redact_text(std::string& text);

}  // namespace orvex::canon_detail
