#include "serve/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <strings.h>

#include "util/text.h"

namespace orvex {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

bool is_authorization_header(std::string_view name) {
  constexpr std::string_view kName = "Authorization";
  return name.size() == kName.size() && ::strncasecmp(name.data(), kName.data(), kName.size()) == 0;
}

}  // namespace

std::string_view bearer_credential(std::string_view header_value) {
  constexpr std::string_view kPrefix = "Bearer ";
  while (header_value.starts_with(kPrefix)) header_value.remove_prefix(kPrefix.size());
  return trim_ascii(header_value);
}

bool same_secret(std::string_view given, std::string_view secret) {
  // Comparing fixed-size digests with a constant-time compare hides both the
  // position of the first difference and the secret's length.
  const Digest a = sha256(given);
  const Digest b = sha256(secret);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_authorised(std::string_view path, const HeaderList& headers, const std::optional<std::string>& token) {
  if (!token || path == "/health") return true;
  for (const auto& [name, value] : headers) {
    if (is_authorization_header(name) && same_secret(bearer_credential(value), *token)) return true;
  }
  return false;
}

}  // namespace orvex
