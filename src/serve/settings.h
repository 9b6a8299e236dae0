// The server's start-up text. Private to the serve module; the pieces are
// separate so they can be tested without opening a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/serve.h"

namespace orvex {

// "host:port", as bound and as shown in the banner.
std::string listening_address(std::string_view host, std::uint16_t port);

// The lines printed to standard output once the server is listening: the
// first two lines, then (after any warning) the list of routes.
std::string banner_head(const ServeSettings& settings, std::string_view backend, std::uint16_t bound_port);
std::string banner_routes();
// The routes the settings add to those, one line each, printed after them:
// GET /metrics when it answers; nothing otherwise.
std::string banner_extra_routes(const ServeSettings& settings);

// Why the server must not start: ORVEX_LOCAL_URL or ORVEX_ZARN_URL, the
// upstream of POST /v1/decide or POST /v1/mainvane, is this server's own
// address (a loop); nothing otherwise.
std::optional<std::string> upstream_loop(const ServeSettings& settings, const BackendSettings& backend);

// The warning for standard error when the server is reachable beyond the
// loopback address without a token; nothing otherwise.
std::optional<std::string> exposure_warning(const ServeSettings& settings);

// The warning for standard error when the origin list lets every site in:
// "*", or "null", which any page can send (a sandboxed frame, a data: page);
// nothing otherwise.
std::optional<std::string> open_origins_warning(const ServeSettings& settings);

}  // namespace orvex
