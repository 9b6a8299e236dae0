#include "canon/fingerprint.h"

#include "canon/canon.h"

// Placeholder until fingerprints land.
namespace orvex {

std::string sha256_hex(std::string_view) { return std::string(64, '0'); }
Fingerprint fingerprint_of_canonical(std::string_view model, const Schema& schema, std::string_view canonical) {
  return sha256_hex(std::string(model) + "\n" + schema_key(schema) + "\n" + std::string(canonical));
}
Fingerprint fingerprint(std::string_view model, const Schema& schema, const Json& state) {
  return fingerprint_of_canonical(model, schema, canonical_state(schema, state));
}
std::string preview_of_canonical(std::string_view canonical) { return std::string(canonical.substr(0, 200)); }
std::string preview_state(const Schema& schema, const Json& state) {
  return preview_of_canonical(canonical_state(schema, state));
}

}  // namespace orvex
