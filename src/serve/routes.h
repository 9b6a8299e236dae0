// The server's answer to one request, apart from any socket: routing,
// authorisation and the four operations. Private to the serve module; runs on
// the serving loop's thread only, because it uses the ledger.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "schema/schema_cache.h"
#include "serve/access.h"
#include "serve/api_types.h"
#include "serve/auth.h"
#include "serve/metrics.h"
#include "serve/request_queue.h"
#include "shared/tier.h"
#include "serve/serve.h"
#include "store/ledger.h"

namespace orvex {

class HitBatch;
class ModelCalls;
struct HistoryCache;

// A random text naming one running server among others.
std::string new_relay_mark();

// What the routes work on: the server's open ledger, what it decides with
// and the token it asks for, and the schema files read so far (reused while
// they are unchanged).
struct ApiContext {
  Ledger& ledger;
  const DecisionService& service;
  std::optional<std::string> token;
  SiteAccess site;
  SharedTier* shared = nullptr;  // when one is configured
  SchemaCache schemas{};
  // Why the last decision could not be kept in the ledger, once logged; the
  // next cause is logged again.
  std::string keep_fault_logged{};
  // The figures GET /metrics shows; without them (ORVEX_SERVE_METRICS unset)
  // the route does not exist.
  ServeMetrics* metrics = nullptr;
  // Set while the serving loop answers a batch of queued requests, all of
  // which arrived before it took them: a recall's hit is left to the batch
  // (serve/hit_batch.h), which is flushed before any other change to the
  // ledger or look at it, and the schema files are looked at once for the
  // whole batch. Without it every hit is appended as it is answered.
  HitBatch* batch = nullptr;
  // Set by the serving loop: a miss asks the model on one of these calls'
  // threads instead of on the loop's, and the job being answered (`job`) is
  // handed to them; its reply is then marked `later`.
  ModelCalls* calls = nullptr;
  RequestQueue::Job* job = nullptr;
  // This server's mark on the requests it relays to a model, so that one
  // coming back to it (an upstream URL that points here) is refused.
  std::string relay_mark = new_relay_mark();
  // The status page and GET /stats/history answer (ORVEX_SERVE_UI=1); the
  // paths do not exist otherwise.
  bool ui = false;
  std::shared_ptr<HistoryCache> history_cache{};  // made on the first GET /stats/history
};

// The request target up to, not including, the first "?".
std::string_view path_of(std::string_view target);

enum class Operation { health, stats, decide, recall, metrics, model_local, model_hosted, page, history, forget };

// One entry of the route table: the method and path (compared exactly) that
// run an operation, every status the operation answers with of its own (0
// fills; the model routes also pass on whatever status the model answers),
// and the header that carries the token when ORVEX_SERVE_TOKEN is set.
struct Route {
  std::string_view method;
  std::string_view path;
  Operation operation;
  std::array<int, 5> statuses;
  std::string_view token_header = "Authorization";
};

// The route table. Before it, admission() may answer 403, 204 or 401; after
// it, OPTIONS on any path answers 204 and everything else 404.
inline constexpr Route kRoutes[] = {
    {"GET", "/health", Operation::health, {200}},
    {"GET", "/stats", Operation::stats, {200}},
    {"POST", "/decide", Operation::decide, {200, 400, 502, 503, 504}},
    {"POST", "/recall", Operation::recall, {200, 400, 503}},
    {"POST", "/forget", Operation::forget, {200, 400}},
    // Served only with ORVEX_SERVE_METRICS=1; without it, 404 as for any unknown path.
    {"GET", "/metrics", Operation::metrics, {200, 404}},
    // The model's own protocols, in front of it: Authorization belongs to the
    // model there, so the server's token comes in a header of its own.
    {"POST", "/v1/decide", Operation::model_local, {200, 400, 502, 504, 508}, "X-Orvex-Token"},
    {"POST", "/v1/mainvane", Operation::model_hosted, {200, 400, 502, 504, 508}, "X-Orvex-Token"},
    // Served only with ORVEX_SERVE_UI=1 (serve/page.h), like /ui/<file>.
    {"GET", "/", Operation::page, {200, 403, 404}},
    {"GET", "/stats/history", Operation::history, {200, 404}},
};

// The entry for a method and path; nothing when the table has none.
const Route* find_route(std::string_view method, std::string_view path);

// How a request is named in the metrics: "GET /stats" for an entry of the
// route table, "other" for anything else (so clients cannot add names),
// the page's routes included while the page is off.
std::string_view route_label(const ApiRequest& request, bool page_on);

// A browser's question before a request with a JSON body or a token: OPTIONS
// from a page (an Origin) naming the method it wants. It never carries the token.
bool is_preflight(const ApiRequest& request);

// Who may ask, before anything else is done with a request, in this order:
// 403 for a page or host name of another site (foreign_site), 204 for a
// browser's preflight, 401 without the token (is_authorised); nothing when it
// may go on.
std::optional<ApiReply> admission(const ApiRequest& request, const std::optional<std::string>& token,
                                  const SiteAccess& site);

// Answers one complete request: admission first, then OPTIONS (204), then the
// route table, else 404.
ApiReply answer(const ApiRequest& request, ApiContext& context);

}  // namespace orvex
