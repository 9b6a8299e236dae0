// API keys: random from the system's source, kept only as SHA-256 digests.
#pragma once

#include <string>
#include <string_view>

namespace orvex::hub {

// A new key: "ohk_" and 64 hex digits (256 bits from getrandom).
std::string new_key();

// The lowercase hex SHA-256 digest under which a key is stored and looked up.
std::string key_digest(std::string_view key);

// `count` random bytes from the system's source, as lowercase hex.
std::string random_hex(std::size_t count);

}  // namespace orvex::hub
