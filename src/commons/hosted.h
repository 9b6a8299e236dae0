// The client of the hosted catalogue service: where it is, which key is sent,
// how a request's answer or failure becomes a value, and minting a write key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace orvex {

// Default base URL of the hosted catalogue (ORVEX_API_URL overrides it).
inline constexpr std::string_view kDefaultApiUrl = "https://hub.orvex.example/api";

struct HostedConfig {
  std::string base_url{kDefaultApiUrl};  // every trailing "/" removed
  std::optional<std::string> api_key;    // ORVEX_API_KEY when set and not empty
};

struct HostedReply {
  std::uint16_t status = 0;
  Json body;  // the empty object when the body is empty or not JSON
};

// The configuration for a base URL and a key as given: trailing "/"s go, an
// empty key is no key.
HostedConfig hosted_config(std::string base_url, std::optional<std::string> api_key);

// Sends one request to base_url + path. Statuses below 400 and 402 are
// replies; others fail with the service's "message" or "METHOD /path -> HTTP n";
// an unreachable service fails with "METHOD /path -> " and the description.
std::expected<HostedReply, std::string> hosted_request(const HostedConfig& config, std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<Json>& body = std::nullopt);

// A write key and what the caller should tell the user about it.
struct WriteKey {
  std::string key;
  std::optional<std::string> minted;        // a line for standard output when minted now
  std::optional<std::string> save_failure;  // a line for standard error when it could not be saved
};

// The key to write with: the configured one, else the data directory's
// `apikey` file, else a newly minted one (saved owner-only). Prints nothing.
std::expected<WriteKey, std::string> ensure_write_key(const HostedConfig& config,
                                                      const std::filesystem::path& data_dir);

// Micros as dollars with six decimals: 1200 -> "0.001200". Integer
// arithmetic throughout, so every 64-bit amount prints exactly.
std::string format_micros(std::int64_t micros);

// A money member's value as dollars: integers exactly (unsigned ones too), a
// number with a fraction rounded to the nearest micro; nothing when the value
// is not a number.
std::optional<std::string> format_money(const Json& micros);

}  // namespace orvex
