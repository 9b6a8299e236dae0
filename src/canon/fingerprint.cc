/*
 * Hashes a state's canonical text, together with its model and schema, into a cache key, and cuts
 * previews from that same text. The functions taking a state only build the canonical text and
 * pass it on, so a caller already holding it gets the same result without repeating the redaction.
 */
#include "canon/fingerprint.h"

#include <nettle/sha2.h>
#include <unicode/utf8.h>

#include <array>

#include "canon/canon.h"

namespace orvex {
namespace {

constexpr std::int32_t kPreviewCharacters = 200;

}  // namespace

// The view points into the schema's own document, so it must not outlive that schema.
std::string_view salt_of(const Schema& schema) {
  const Json* salt = member(schema.document, "salt");
  if (salt == nullptr || !salt->is_string()) return {};
  return salt->get_ref<const std::string&>();
}

std::array<std::uint8_t, kSha256Size> sha256(std::string_view bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::array<std::uint8_t, kSha256Size> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = sha256(bytes);
  std::string hex(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

Fingerprint fingerprint_of_canonical(std::string_view model, const Schema& schema, std::string_view canonical) {
  const std::string key = schema_key(schema);
  const std::string_view salt = salt_of(schema);
  std::string input;
  input.reserve(model.size() + key.size() + salt.size() + canonical.size() + 3);
  input += model;
  input += '\n';
  input += key;
  input += '\n';
  // An absent or empty salt adds no line feed either, so both hash alike. Changing the order or
  // separators here changes the fingerprints, and keys stored earlier no longer match.
  if (!salt.empty()) {
    input += salt;
    input += '\n';
  }
  input += canonical;
  return sha256_hex(input);
}

Fingerprint fingerprint(std::string_view model, const Schema& schema, const Json& state) {
  return fingerprint_of_canonical(model, schema, canonical_state(schema, state));
}

std::string preview_of_canonical(std::string_view canonical) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(canonical.data());
  const auto length = static_cast<std::int32_t>(canonical.size());
  std::int32_t end = 0;
  // Advances by whole characters and stops at the end of the text, so the cut never splits a UTF-8
  // sequence: 200 two-byte letters give 400 bytes.
  U8_FWD_N(bytes, end, length, kPreviewCharacters);
  return std::string(canonical.substr(0, static_cast<std::size_t>(end)));
}

std::string preview_state(const Schema& schema, const Json& state) {
  return preview_of_canonical(canonical_state(schema, state));
}

std::string short_fingerprint(std::string_view fingerprint) {
  return std::string(fingerprint.substr(0, 12)) + "\u2026";
}

bool is_fingerprint(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace orvex
