// The HTTP listener of orvex-hub: carries requests to handle_request, each
// connection on a thread of its own (src/http/), the store work of a bounded
// number of requests at once, each on a store connection of its own.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "hub/api.h"

namespace orvex::hub {

struct ServerSettings {
  std::string host = "127.0.0.1";
  int port = 8787;  // 0: any free port
  std::string db_url;
  ApiPolicy policy;
  // Requests whose store work runs at once, each on a store connection of
  // its own; others wait for a turn. Connections are not bounded by it: slow
  // or idle clients hold only threads of their own until the listener's
  // deadlines close them.
  int threads = 32;
  // GET /metrics answers (ORVEX_HUB_METRICS=1); the path is unknown otherwise.
  bool metrics = false;
};

// Serves until SIGINT or SIGTERM: requests in flight finish, then the store
// connections close. `on_ready` gets the banner line once the port is bound.
// The error says why the hub could not start.
std::expected<void, std::string> run_server(const ServerSettings& settings,
                                            const std::function<void(const std::string&)>& on_ready);

}  // namespace orvex::hub
