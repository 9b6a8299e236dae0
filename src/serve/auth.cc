/*
 * Checks a request against an optional bearer token: is_authorised picks out the Authorization
 * headers, bearer_credential cuts each value down to its credential, and same_secret compares
 * digests instead of the texts.
 */
#include "serve/auth.h"

#include <nettle/memops.h>
#include <strings.h>

#include "canon/fingerprint.h"
#include "util/text.h"

namespace orvex {
namespace {

bool is_authorization_header(std::string_view name) {
  constexpr std::string_view kName = "Authorization";
  return name.size() == kName.size() && ::strncasecmp(name.data(), kName.data(), kName.size()) == 0;
}

}  // namespace

// "Bearer Bearer abc " gives "abc". A value without the prefix is only trimmed, so a bare token
// matches too.
std::string_view bearer_credential(std::string_view header_value) {
  constexpr std::string_view kPrefix = "Bearer ";
  while (header_value.starts_with(kPrefix)) header_value.remove_prefix(kPrefix.size());
  return trim_ascii(header_value);
}

bool same_secret(std::string_view given, std::string_view secret) {
  // Comparing fixed-size digests with a constant-time compare hides both the
  // position of the first difference and the secret's length.
  const auto a = sha256(given);
  const auto b = sha256(secret);
  // Both digests have the same size, so a.size() bounds both reads.
  return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

bool is_authorised(std::string_view path, const HeaderList& headers, const std::optional<std::string>& token) {
  if (!token || path == "/health") return true;
  for (const auto& [name, value] : headers) {
    if (is_authorization_header(name) && same_secret(bearer_credential(value), *token)) return true;
  }
  return false;
}

}  // namespace orvex
