// What the commands of the hosted catalogue share: one request whose failure
// ends the command, money members as dollars, integer arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/hosted.h"
#include "util/json.h"

namespace orvex {

// The reply body of one request; a failed request ends the command with its
// error text.
Json request_or_fail(const HostedConfig& config, std::string_view method, std::string_view path,
                     const std::optional<Json>& body = std::nullopt, const RequestOptions& options = {});

// A money member as dollars; 0.000000 when it is missing or not a number.
std::string money_member(const Json& object, std::string_view key);

// The whole text as a signed 64-bit decimal integer: an optional "-" and
// digits, nothing else (no "+", no blanks, no fraction).
std::optional<std::int64_t> parse_int64(std::string_view text);

}  // namespace orvex
