/*
 * Small helpers that turn service replies and typed arguments into plain values, each with its own
 * answer to bad input: exit, zero or nothing.
 */
#include "main/catalogue.h"

#include <charconv>

#include "main/cli.h"

namespace orvex {

Json request_or_fail(const HostedConfig& config, std::string_view method, std::string_view path,
                     const std::optional<Json>& body, const RequestOptions& options) {
  auto reply = hosted_request(config, method, path, body, options);
  if (!reply) fail(reply.error());
  return std::move(reply->body);
}

std::string money_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value) {
    if (auto text = format_money(*value)) return *text;
  }
  // Reached both for a missing key and for a value format_money refuses.
  return format_micros(0);
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use: "12x" yields 12 with stop before end,
  // so it is refused, and an out-of-range number sets error.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace orvex
