// The local HTTP API: POST /decide, POST /recall, GET /stats, GET /health.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/ask.h"
#include "shared/settings.h"
#include "store/stats.h"

namespace orvex {

inline constexpr std::uint16_t kDefaultServePort = 9000;
inline constexpr std::string_view kDefaultServeHost = "127.0.0.1";
inline constexpr std::size_t kDefaultBackendCalls = 64;

// Where the server listens and what it asks of clients.
struct ServeSettings {
  std::string host{kDefaultServeHost};
  std::uint16_t port = kDefaultServePort;  // 0: any free port
  std::optional<std::string> token;        // a bearer token every route but /health needs; never printed
  // Origins of web pages elsewhere that may use the server ("*" for any);
  // pages on this machine always may.
  std::vector<std::string> allowed_origins;
  // GET /metrics answers (ORVEX_SERVE_METRICS=1); the route does not exist otherwise.
  bool metrics = false;
  // ORVEX_SERVE_BACKEND_CALLS: how many model calls may run at once.
  std::size_t backend_calls = kDefaultBackendCalls;
  // Why the server must not start with these settings (a variable it cannot
  // use); reported before anything is bound.
  std::optional<std::string> problem;
};

// What the routes answer with: the data directory's ledger and schemas, the
// model when a request names none, the backend that answers a miss and what
// a hit saves.
struct DecisionService {
  std::filesystem::path data_dir;
  std::string default_model;
  BackendSettings backend;
  double cost_per_hit_usd = kDefaultCostPerHit;
  std::optional<SharedSettings> shared;  // the shared tier, kept connected for the server's life
};

// A decimal number from 0 to 65535 made only of ASCII digits; nothing otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The entries of a comma-separated origin list: blanks around each removed,
// empty entries and a trailing "/" dropped.
std::vector<std::string> parse_origin_list(std::string_view text);

// Binds, opens the ledger, prints the banner and serves until the process is
// stopped. Fails only when binding fails ("serve: ...").
std::expected<void, std::string> serve(const ServeSettings& settings, const DecisionService& service);

}  // namespace orvex
