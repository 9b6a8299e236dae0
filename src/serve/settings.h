// The server's settings (listening address, token) and its start-up text.
// Private to the serve module; the pieces are separate so they can be tested
// without opening a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/serve.h"

namespace orvex {

inline constexpr std::uint16_t kDefaultServePort = 9000;
inline constexpr std::string_view kDefaultServeHost = "127.0.0.1";

struct ServeSettings {
  std::string host;
  std::uint16_t port = kDefaultServePort;
  std::optional<std::string> token;  // never printed
  std::string backend;               // ORVEX_BACKEND as given, "local" when unset
  // Origins of pages elsewhere that may use the server ("*" for any); pages
  // on this machine always may.
  std::vector<std::string> allowed_origins;
};

// A decimal number from 0 to 65535 made only of ASCII digits; nothing otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);

// --port, else ORVEX_PORT, else 9000; --host, else ORVEX_HOST, else
// 127.0.0.1; ORVEX_SERVE_TOKEN when set and not empty; the comma-separated
// origins of ORVEX_SERVE_ORIGINS. Reads the environment now.
ServeSettings resolve_settings(const ServeOptions& options);

// "host:port", as bound and as shown in the banner.
std::string listening_address(std::string_view host, std::uint16_t port);

// The lines printed to standard output once the server is listening: the
// first two lines, then (after any warning) the list of routes.
std::string banner_head(const ServeSettings& settings, std::uint16_t bound_port);
std::string banner_routes();

// The warning for standard error when the server is reachable beyond the
// loopback address without a token; nothing otherwise.
std::optional<std::string> exposure_warning(const ServeSettings& settings);

}  // namespace orvex
