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
  std::string base_url;                // every trailing "/" removed
  std::optional<std::string> api_key;  // ORVEX_API_KEY when set and not empty
};

struct HostedReply {
  std::uint16_t status = 0;
  Json body;  // the empty object when the body is empty or not JSON
};

// Reads ORVEX_API_URL and ORVEX_API_KEY now.
HostedConfig hosted_config();

// Sends one request to base_url + path. Statuses below 400 and 402 are
// replies; others fail with the service's "message" or "METHOD /path -> HTTP n";
// an unreachable service fails with "METHOD /path -> " and the description.
std::expected<HostedReply, std::string> hosted_request(const HostedConfig& config, std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<Json>& body = std::nullopt);

// Makes sure ORVEX_API_KEY holds a key: the environment, else the data
// directory's `apikey` file, else a newly minted one (saved owner-only).
std::expected<void, std::string> ensure_write_key(const std::filesystem::path& data_dir);

// Micros as dollars with six decimals: 1200 -> "0.001200". Integer
// arithmetic throughout, so every 64-bit amount prints exactly.
std::string format_micros(std::int64_t micros);

// A money member's value as dollars: integers exactly (unsigned ones too), a
// number with a fraction rounded to the nearest micro; nothing when the value
// is not a number.
std::optional<std::string> format_money(const Json& micros);

}  // namespace orvex
