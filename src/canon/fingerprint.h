// Fingerprints, the keys of cached decisions, and state previews.
#pragma once

#include <string>
#include <string_view>

#include "schema/schema.h"
#include "util/json.h"

namespace orvex {

// 64 lower-case hexadecimal digits of SHA-256.
using Fingerprint = std::string;

// SHA-256 of the model, the schema key, the salt (when it is a non-empty
// string) and the canonical state, joined by line feeds.
Fingerprint fingerprint(std::string_view model, const Schema& schema, const Json& state);

// The same from a canonical state already computed, for callers that also
// need the preview.
Fingerprint fingerprint_of_canonical(std::string_view model, const Schema& schema, std::string_view canonical);

// The first 200 Unicode scalar values of the canonical state.
std::string preview_state(const Schema& schema, const Json& state);
std::string preview_of_canonical(std::string_view canonical);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// For a process that hashes but never opens a TLS connection (`recall`):
// the crypto library then skips reading its configuration file and loading
// its error texts, which its first digest otherwise spends about 2 ms on; the
// digests are the same. The library settles each of its initialisations once
// per process, so a process that may still talk TLS (a backend, the
// catalogue) must not call this: its connections would lose the system's TLS
// settings. Call it before any other use of the library.
void prepare_digest_only_process();

// The first twelve characters and "…": enough for a person to tell
// fingerprints apart.
std::string short_fingerprint(std::string_view fingerprint);

}  // namespace orvex
