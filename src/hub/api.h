// The catalogue's HTTP API as plain functions: a request (method, path,
// headers, body, peer) in, a status and a JSON body out. The HTTP listener
// only carries requests here; every rule of the service lives in api.cc.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub/metrics.h"
#include "hub/rate_limit.h"
#include "hub/store.h"
#include "hub/usage_tally.h"
#include "hub/write_groups.h"
#include "util/json.h"

namespace orvex::hub {

struct ApiPolicy {
  bool open_minting = true;   // POST /v1/keys mints for anyone (else: `orvex-hub key new`)
  bool open_deposits = true;  // anyone tops up their own wallet (else: `orvex-hub deposit`)
};

struct ApiRequest {
  std::string method;
  std::string path;           // without the query string
  std::string authorization;  // the header's value, or empty
  std::string body;
  std::string peer;           // the client's address, for the minting limit
  std::string idempotency_key;  // the Idempotency-Key header's value, or empty
};

struct ApiReply {
  int status = 200;
  Json body = Json::object();
  std::vector<std::pair<std::string, std::string>> headers;
  // A reply that is not JSON (a metrics scrape): sent as this text with this type.
  std::optional<std::string> text;
  std::string content_type = "application/json";
};

// Where the API is served: every path below starts with it, except /health.
inline constexpr std::string_view kApiPrefix = "/api";
// Request bodies above this are refused with 413.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// What the service keeps across requests in one process: its policy and
// what it may lose (the minting allowance, unwritten usage counts).
struct ServiceState {
  ApiPolicy policy;
  MintLimiter limiter;
  UsageTally usage;
  WriteGroups writes;
  // Key digests already seen, and their accounts: a key never changes
  // account and is never withdrawn, so a stale entry cannot exist.
  std::mutex known_keys_mutex;
  std::unordered_map<std::string, std::string> known_keys;  // guarded by known_keys_mutex
  // The figures GET /metrics shows; without them (ORVEX_HUB_METRICS unset)
  // the route does not exist.
  HubMetrics* metrics = nullptr;
};

// Answers one request. Store failures become a 503 whose message tells the
// client to try again; their details go to standard error for the operator.
ApiReply handle_request(const ApiRequest& request, Store& store, ServiceState& state);

// How a request is named in the metrics: "POST /v1/recall" for an entry of
// the route table, "other" for anything else (so clients cannot add names).
std::string_view route_label(std::string_view method, std::string_view path);

// The method and path (below kApiPrefix) of every route, for the API's
// description to be checked against.
std::vector<std::pair<std::string_view, std::string_view>> route_table();

// A reply carrying {"message": text}.
ApiReply message_reply(int status, std::string text);

}  // namespace orvex::hub
