// Fingerprints, the keys of cached decisions, and state previews.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "schema/schema.h"
#include "util/json.h"

namespace orvex {

// 64 lower-case hexadecimal digits of SHA-256.
using Fingerprint = std::string;

// Whether a text has a fingerprint's form: exactly 64 lower-case
// hexadecimal digits (what every reader of a fingerprint from outside checks).
bool is_fingerprint(std::string_view text);

// SHA-256 of the model, the schema key, the salt (when it is a non-empty
// string) and the canonical state, joined by line feeds.
Fingerprint fingerprint(std::string_view model, const Schema& schema, const Json& state);

// The same from a canonical state already computed, for callers that also
// need the preview.
Fingerprint fingerprint_of_canonical(std::string_view model, const Schema& schema, std::string_view canonical);

// The schema's salt as the fingerprint takes it: its "salt" member when that
// is a string, empty otherwise (an empty salt is no salt).
std::string_view salt_of(const Schema& schema);

// The first 200 Unicode scalar values of the canonical state.
std::string preview_state(const Schema& schema, const Json& state);
std::string preview_of_canonical(std::string_view canonical);

inline constexpr std::size_t kSha256Size = 32;

// SHA-256 of the bytes, and the same as lower-case hexadecimal. Computed by
// nettle, a small library with no start-up work: a process that hashes once
// (a `recall`) pays for the digest only.
std::array<std::uint8_t, kSha256Size> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// The first twelve characters and "…": enough for a person to tell
// fingerprints apart.
std::string short_fingerprint(std::string_view fingerprint);

}  // namespace orvex
