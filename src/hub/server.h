// The HTTP listener of orvex-hub: carries requests to handle_request on a
// fixed pool of worker threads, each with a store connection of its own.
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
  // Each worker serves one connection at a time (keep-alive included), so
  // there should be more workers than clients keeping connections open.
  int threads = 32;
  // A request's head and body must arrive within this many seconds of its
  // first byte, so a client that trickles cannot hold a worker.
  int request_deadline_seconds = 10;
  // GET /metrics answers (ORVEX_HUB_METRICS=1); the path is unknown otherwise.
  bool metrics = false;
  // GET / shows the catalogue's page (hub/page.h); off with --no-ui.
  bool ui = true;
};

// Serves until SIGINT or SIGTERM: requests in flight finish, then the store
// connections close. `on_ready` gets the banner line once the port is bound.
// The error says why the hub could not start.
std::expected<void, std::string> run_server(const ServerSettings& settings,
                                            const std::function<void(const std::string&)>& on_ready);

}  // namespace orvex::hub
