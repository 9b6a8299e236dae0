#include "serve/settings.h"

#include <strings.h>

#include <charconv>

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

std::string listening_address(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

std::string banner_head(const ServeSettings& settings, std::string_view backend, std::uint16_t bound_port) {
  std::string text = "orvex serving on http://" + listening_address(settings.host, bound_port) + "\n";
  text += "  backend: " + std::string(backend) + "   \u00b7   auth: ";
  text += settings.token ? "bearer token required" : "open (localhost)";
  text += "\n";
  return text;
}

std::string banner_routes() {
  return "  POST /decide  { schema, state }   -> { answers, cached }   (caches on a miss)\n"
         "  POST /recall  { schema, state }   -> { hit, answers }      (never calls a backend)\n"
         "  GET  /stats   \u00b7   GET /health\n";
}

std::string banner_extra_routes(const ServeSettings& settings) {
  return settings.metrics ? "  GET  /metrics   (Prometheus text format)\n" : "";
}

std::optional<std::string> exposure_warning(const ServeSettings& settings) {
  if (settings.token || settings.host == kDefaultServeHost) return std::nullopt;
  return "  warning: exposed on " + settings.host +
         " with no ORVEX_SERVE_TOKEN \u2014 anyone who can reach it can use your backend.\n";
}

std::optional<std::string> open_origins_warning(const ServeSettings& settings) {
  for (const std::string& origin : settings.allowed_origins) {
    const std::string intro = "  warning: ORVEX_SERVE_ORIGINS lists " + origin + " \u2014 any site may then call the API";
    if (origin == "*") return intro + ".\n";
    // Origins are compared without regard to letter case, so "NULL" admits "null" too.
    if (::strcasecmp(origin.c_str(), "null") == 0) return intro + " (any page can send Origin: null).\n";
  }
  return std::nullopt;
}

}  // namespace orvex
