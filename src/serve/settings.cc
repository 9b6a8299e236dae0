#include "serve/settings.h"

#include <charconv>

#include "serve/access.h"
#include "util/env.h"

namespace orvex {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // from_chars on an unsigned type takes digits only (no sign, no blanks) and
  // reports values above 65535 as out of range; the whole text must be used.
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port, 10);
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return port;
}

ServeSettings resolve_settings(const ServeOptions& options) {
  ServeSettings settings;
  std::optional<std::uint16_t> port;
  if (options.port) port = parse_port(*options.port);
  if (!port) {
    if (const auto from_env = env("ORVEX_PORT")) port = parse_port(*from_env);
  }
  settings.port = port.value_or(kDefaultServePort);

  if (options.host) {
    settings.host = *options.host;
  } else {
    settings.host = env("ORVEX_HOST").value_or(std::string(kDefaultServeHost));
  }

  if (auto token = env("ORVEX_SERVE_TOKEN"); token && !token->empty()) settings.token = std::move(token);
  settings.backend = env("ORVEX_BACKEND").value_or("local");
  settings.allowed_origins = parse_origin_list(env("ORVEX_SERVE_ORIGINS").value_or(""));
  return settings;
}

std::string listening_address(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

std::string banner_head(const ServeSettings& settings, std::uint16_t bound_port) {
  std::string text = "orvex serving on http://" + listening_address(settings.host, bound_port) + "\n";
  text += "  backend: " + settings.backend + "   \u00b7   auth: ";
  text += settings.token ? "bearer token required" : "open (localhost)";
  text += "\n";
  return text;
}

std::string banner_routes() {
  return "  POST /decide  { schema, state }   -> { answers, cached }   (caches on a miss)\n"
         "  POST /recall  { schema, state }   -> { hit, answers }      (never calls a backend)\n"
         "  GET  /stats   \u00b7   GET /health\n";
}

std::optional<std::string> exposure_warning(const ServeSettings& settings) {
  if (settings.token || settings.host == kDefaultServeHost) return std::nullopt;
  return "  warning: exposed on " + settings.host +
         " with no ORVEX_SERVE_TOKEN \u2014 anyone who can reach it can use your backend.\n";
}

}  // namespace orvex
