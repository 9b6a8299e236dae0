/*
 * Checks whether a request carries the configured token, either in Authorization or in a header
 * the caller names. Both checks scan the header list and compare through same_secret, and both
 * accept every request when no token is configured.
 */
#include "serve/auth.h"

#include <nettle/memops.h>
#include <strings.h>

#include "canon/fingerprint.h"
#include "util/text.h"

namespace orvex {
bool is_header_named(std::string_view name, std::string_view wanted) {
  // The equal sizes bound strncasecmp, since a string_view need not end in a null byte, and stop a
  // mere prefix from matching.
  return name.size() == wanted.size() && ::strncasecmp(name.data(), wanted.data(), wanted.size()) == 0;
}

std::optional<std::string> header_value(const HeaderList& headers, std::string_view wanted) {
  for (const auto& [name, value] : headers) {
    if (is_header_named(name, wanted)) return value;
  }
  return std::nullopt;
}

namespace {

bool is_authorization_header(std::string_view name) { return is_header_named(name, "Authorization"); }

}  // namespace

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
  return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

bool is_authorised(std::string_view path, const HeaderList& headers, const std::optional<std::string>& token) {
  if (!token || path == "/health") return true;
  // Goes on past a wrong value, so a later Authorization header can still match, whereas
  // header_value stops at the first.
  for (const auto& [name, value] : headers) {
    if (is_authorization_header(name) && same_secret(bearer_credential(value), *token)) return true;
  }
  return false;
}

}  // namespace orvex

namespace orvex {

bool carries_token(std::string_view header_name, const HeaderList& headers, const std::optional<std::string>& token) {
  if (!token) return true;
  for (const auto& [name, value] : headers) {
    if (is_header_named(name, header_name) && same_secret(trim_ascii(value), *token)) return true;
  }
  return false;
}

}  // namespace orvex
