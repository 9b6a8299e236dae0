/*
 * Turns the server's settings into start-up text and checks them, without printing or opening a
 * socket: callers get strings back, and an empty optional means there is nothing to report. The
 * loop check splits each upstream URL into host and port, using the same strict port parser that
 * is offered to callers, and compares the result with the configured listening address. It can
 * therefore run before binding, whereas the head of the banner needs the port that was really
 * bound.
 */
#include "serve/settings.h"

#include <strings.h>

#include <charconv>
#include <utility>

#include "serve/access.h"

namespace orvex {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // from_chars on an unsigned type takes digits only (no sign, no blanks) and
  // reports values above 65535 as out of range; the whole text must be used.
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port, 10);
  // For "80a" the parse succeeds with 80 but stops at the "a", so only the comparison with the end
  // rejects it.
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return port;
}

std::string listening_address(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

// The port comes from bound_port because settings.port may be 0, which would print an address
// nobody can connect to.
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

namespace {

// The host and port a URL reaches (80 or 443 by its scheme when it names
// none); nothing for a URL that is not http or https.
std::optional<std::pair<std::string, std::uint16_t>> url_host_port(std::string_view url) {
  std::uint16_t port = 0;
  if (url.size() >= 7 && ::strncasecmp(url.data(), "http://", 7) == 0) {
    url.remove_prefix(7);
    port = 80;
  } else if (url.size() >= 8 && ::strncasecmp(url.data(), "https://", 8) == 0) {
    url.remove_prefix(8);
    port = 443;
  } else {
    return std::nullopt;
  }
  // Without a path, query or fragment the search gives npos, and substr then keeps the whole rest.
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // A colon inside brackets belongs to an IPv6 address. In "[::1]" the last colon is at 2, before
  // the bracket at 4, so the scheme's port stays; in "[::1]:9000" it is at 5, so 9000 is read.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    const auto given = parse_port(authority.substr(colon + 1));
    if (!given) return std::nullopt;
    port = *given;
  }
  return std::pair{std::string(host_of_authority(authority)), port};
}

bool is_any_address(std::string_view host) { return host == "0.0.0.0" || host == "::" || host == "[::]"; }

}  // namespace

std::optional<std::string> upstream_loop(const ServeSettings& settings, const BackendSettings& backend) {
  if (settings.port == 0) return std::nullopt;  // not known before binding; each request is checked anyway
  for (const auto& [variable, url] : {std::pair{"ORVEX_LOCAL_URL", &backend.local_url},
                                      std::pair{"ORVEX_ZARN_URL", &backend.zarn_url}}) {
    const auto reached = url_host_port(*url);
    if (!reached || reached->second != settings.port) continue;
    const std::string& host = reached->first;
    const bool here = ::strcasecmp(host.c_str(), settings.host.c_str()) == 0 ||
                      (is_loopback_name(host) && (is_loopback_name(settings.host) || is_any_address(settings.host)));
    if (here) {
      return std::string(variable) + " points at this server (" + listening_address(settings.host, settings.port) +
             "): its model routes would send every request back to themselves";
    }
  }
  return std::nullopt;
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
  // The first entry that opens the API to any site decides the text; later ones add no further
  // warning.
  for (const std::string& origin : settings.allowed_origins) {
    const std::string intro = "  warning: ORVEX_SERVE_ORIGINS lists " + origin + " \u2014 any site may then call the API";
    if (origin == "*") return intro + ".\n";
    // Origins are compared without regard to letter case, so "NULL" admits "null" too.
    if (::strcasecmp(origin.c_str(), "null") == 0) return intro + " (any page can send Origin: null).\n";
  }
  return std::nullopt;
}

}  // namespace orvex
