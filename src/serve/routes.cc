/*
 * Turns one parsed request into one reply. answer() looks up the route, flushes the batch where
 * the operation needs earlier hits in the ledger, lets the page and then admission() reply early,
 * and only then runs the operation. Decide and recall bodies pass through read_decision_request(),
 * which yields schema, state, model and cache policy, or a finished 400 reply. While a batch is
 * set, recall() leaves its hits to it and flushes before recording a miss, so the ledger keeps the
 * order of the answers.
 */
#include "serve/routes.h"

#include <algorithm>
#include <random>
#include <chrono>
#include <cstdio>
#include <vector>

#include "canon/fingerprint.h"
#include "schema/schema.h"
#include "decide/shared_copy.h"
#include "serve/hit_batch.h"
#include "serve/operations.h"
#include "serve/page.h"
#include "store/history.h"
#include "serve/policy_operations.h"
#include "store/record.h"
#include "store/stats.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace orvex {
namespace {

constexpr std::string_view kSchemaRequired =
    "`schema` (an inline schema object, or a registered schema id) is required";

// An operation left out here makes answer() flush the batch first. Decide is left out although
// only-if-cached may send it to recall(), which then starts with no earlier hits waiting.
bool leaves_hits_to_batch(Operation operation) {
  return operation == Operation::recall || operation == Operation::model_local ||
         operation == Operation::model_hosted;
}

ApiReply health() { return json_reply(200, Json{{"ok", true}}); }

ApiReply ledger_stats(Ledger& ledger, double cost_per_hit_usd) {
  // Other processes may have appended since the last request.
  ledger.sync();
  const LedgerStats figures = stats(ledger, cost_per_hit_usd);
  return json_reply(200, Json{{"decisions", figures.decisions},
                              {"schemas", figures.schemas},
                              {"hits", figures.hits},
                              {"misses", figures.misses},
                              {"hit_rate", figures.hit_rate},
                              {"est_saved_usd", figures.est_saved_usd}});
}

ApiReply recall(const DecisionRequest& request, ApiContext& context) {
  LocalRecall found = look_up_locally(context.ledger, request.schema, request.state, request.model);
  // A record taken from the shared tier reaches the ledger only with the batch, so the local
  // lookup can miss what an earlier request already brought.
  if (!found.record && context.batch) {
    // A copy from the shared tier that an earlier request of the batch took.
    if (const DecisionRecord* received = context.batch->received(found.fingerprint)) found.record = *received;
  }
  // Under a freshness limit, a stale answer (or a local miss, which leaves the
  // shared tier's copy to be judged by its own time) takes the policy's road.
  if (request.policy.cache.max_age) {
    (void)apply_policy_to_lookup(found, request.policy.cache);
    if (!found.record) return recall_under_policy(request, context);
  }
  DecideOutcome outcome;
  if (found.record && context.batch) {
    // The fingerprint is handed over before the next statement moves `found` away.
    context.batch->defer(found.fingerprint);
    outcome = uncounted_local_hit(std::move(found));
  } else if (context.batch && context.shared) {
    // The tier's copy is stored with the batch's hits, in one change for all.
    if (auto peer = context.shared->fetch(request.schema.document, found.fingerprint)) {
      found.record = received_shared_record(*peer, request.model, request.schema);
      // The record goes to the batch before the hit that refers to it, and both go before `found`
      // is moved from.
      context.batch->defer_received(*found.record, request.schema);
      context.batch->defer(found.fingerprint);
      outcome = uncounted_local_hit(std::move(found));
      outcome.shared = SharedLookup::hit;
    } else {
      context.batch->flush();
      context.ledger.record_miss();
      outcome = DecideOutcome{.fingerprint = std::move(found.fingerprint), .answers = Json(nullptr),
                              .shared = SharedLookup::miss};
    }
  } else {
    // A miss line, or the shared tier's copy, must come after the hits answered before it.
    if (context.batch) context.batch->flush();
    // Reached without a batch, or with one when the local lookup missed and there is no shared
    // tier.
    outcome = finish_recall(context.ledger, request.schema, request.model, std::move(found), context.shared);
  }
  count_outcome(context.metrics, request.schema.id, outcome.cached, outcome.shared);
  // A miss is still status 200; its null answers are left out, and the client sees only the
  // fingerprint and the hit member.
  if (!outcome.cached) return json_reply(200, outcome_json(outcome, OutcomeMember::fingerprint | OutcomeMember::hit));
  return json_reply(200, outcome_json(outcome, OutcomeMember::answers | OutcomeMember::cached |
                                                   OutcomeMember::confidence | OutcomeMember::fingerprint |
                                                   OutcomeMember::hit));
}

constexpr const char* kAllowedHeaders =
    "Authorization, Content-Type, Cache-Control, X-Orvex-Token, X-Orvex-Schema, X-Orvex-Model";

bool has_header(const HeaderList& headers, std::string_view wanted) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return is_header_named(header.first, wanted); });
}

// A page allowed to call the server may send every header a route reads: the
// token (Authorization, or X-Orvex-Token on the model routes), what a request
// asks of the cache (Cache-Control), and the model routes' schema and model.
ApiReply preflight_reply() {
  // Max-Age lets a browser reuse this reply for up to 600 seconds, ten minutes, before it asks
  // again.
  return ApiReply{204, "",
                  HeaderList{{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                             {"Access-Control-Allow-Headers", kAllowedHeaders},
                             {"Access-Control-Max-Age", "600"}}};
}

}  // namespace

ApiReply json_reply(int status, const Json& body) { return ApiReply{status, compact(body)}; }

// Gives sixteen lowercase hex digits, highest first: the shift runs 60, 56 and so on down to 0, so
// leading zeros are kept. A value of 255 would give fourteen zeros and then "ff".
std::string new_relay_mark() {
  std::random_device random;
  // Two draws fill the upper and lower half of the seed. The cast must come before the shift,
  // because shifting a 32-bit value by 32 is undefined.
  std::mt19937_64 bits((static_cast<std::uint64_t>(random()) << 32) ^ random());
  const std::uint64_t value = bits();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mark;
  for (int shift = 60; shift >= 0; shift -= 4) mark += kHex[(value >> shift) & 0xf];
  return mark;
}

// Does nothing when metrics are off. The cache figure is counted for every outcome, the shared
// tier's only when the tier was asked: a local hit adds one cache hit, while an answer found in
// the tier adds a cache hit and a shared hit.
void count_outcome(ServeMetrics* metrics, const std::string& schema_id, bool cached, SharedLookup shared) {
  if (metrics == nullptr) return;
  metrics->count_cache(schema_id, cached ? CacheResult::hit : CacheResult::miss);
  if (shared != SharedLookup::not_asked) {
    metrics->count_shared(shared == SharedLookup::hit ? SharedResult::hit : SharedResult::miss);
  }
}

std::expected<Schema, std::string> resolve_for_request(const std::string& reference, ApiContext& context) {
  // Only the loaded schemas are searched; the text never becomes a path.
  return context.batch ? context.schemas.resolve_as_looked(reference, context.service.data_dir)
                       : context.schemas.resolve(reference, context.service.data_dir);
}

// A string is resolved as a reference and an object is validated as an inline schema. A missing
// member or another type, such as a number, gets the "required" message.
std::expected<Schema, std::string> schema_of_request(const Json* schema_value, ApiContext& context) {
  if (schema_value && schema_value->is_string()) {
    return resolve_for_request(schema_value->get_ref<const std::string&>(), context);
  }
  if (schema_value && schema_value->is_object()) return validate_schema(*schema_value);
  return std::unexpected(std::string(kSchemaRequired));
}

// The checks run in a fixed order and the first failure becomes the 400 reply: JSON, schema,
// schema depth, model name, cache policy. A missing state is no failure; it is taken as JSON null.
std::expected<DecisionRequest, ApiReply> read_decision_request(std::string_view body_bytes, ApiContext& context,
                                                               const HeaderList& headers) {
  // Bytes that are not UTF-8 are swapped for an empty text, which is not valid JSON, so both
  // faults end in the same reply below.
  const std::string_view text = is_valid_utf8(body_bytes) ? body_bytes : std::string_view();
  auto body = parse_json(text);
  if (!body) return std::unexpected(error_reply(400, "invalid JSON body"));

  std::expected<Schema, std::string> schema = schema_of_request(member(*body, "schema"), context);
  if (!schema) return std::unexpected(error_reply(400, schema.error()));
  if (auto fits = check_schema_depth(schema->document); !fits) return std::unexpected(error_reply(400, fits.error()));

  // Without a model in the body the service's default applies, and it passes through the same line
  // feed check.
  std::string model = string_member(*body, "model").value_or(context.service.default_model);
  // A model name is one line of the fingerprint input.
  if (model.find('\n') != std::string::npos) {
    return std::unexpected(error_reply(400, "the model name may not contain a line feed"));
  }
  auto policy = read_request_policy(*body, headers, *schema);
  if (!policy) return std::unexpected(error_reply(400, policy.error()));
  const Json* state = member(*body, "state");
  // Schema and model are moved only here, after the policy has been read against the schema. The
  // state is copied, since the pointer is to a const member of `body`.
  return DecisionRequest{std::move(*schema), state ? *state : Json(nullptr), std::move(model), *policy};
}

// Without a "?" find() gives npos and substr() keeps the whole target: "/stats?x=1" becomes
// "/stats", and "/stats" stays as it is. The result points into the target's own text and must not
// outlive it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view route_label(const ApiRequest& request, bool page_on) {
  // Made once from the fixed table, so no label ever comes from a request.
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> made;
    for (const Route& entry : kRoutes) made.push_back(std::string(entry.method) + " " + std::string(entry.path));
    return made;
  }();
  const Route* route = find_route(request.method, path_of(request.target));
  const bool off = route != nullptr && !page_on &&
                   (route->operation == Operation::page || route->operation == Operation::history);
  // The distance from the start of kRoutes is the entry's index, and the labels were made in the
  // same order: GET /stats is entry 1, so labels[1]. The view stays valid because the labels are
  // static and const.
  return route != nullptr && !off ? std::string_view(labels[static_cast<std::size_t>(route - kRoutes)]) : "other";
}

// Returns a pointer into kRoutes itself, not to a copy; route_label() depends on that to work out
// the index. With exact comparison, "/health/" or a HEAD request finds nothing.
const Route* find_route(std::string_view method, std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

bool is_preflight(const ApiRequest& request) {
  return request.method == "OPTIONS" && has_header(request.headers, "Origin") &&
         has_header(request.headers, "Access-Control-Request-Method");
}

ApiReply error_reply(int status, std::string_view message) {
  return json_reply(status, Json{{"error", std::string(message)}});
}

std::optional<ApiReply> admission(const ApiRequest& request, const std::optional<std::string>& token,
                                  const SiteAccess& site) {
  if (const auto refused = foreign_site(request.headers, site)) return error_reply(403, *refused);
  if (is_preflight(request)) return preflight_reply();
  const Route* route = find_route(request.method, path_of(request.target));
  // A route with a token header of its own is checked against that header. Paths outside the table
  // are checked too, before answer() gets to say 404.
  const bool authorised = route != nullptr && route->token_header != "Authorization"
                              ? carries_token(route->token_header, request.headers, token)
                              : is_authorised(path_of(request.target), request.headers, token);
  if (!authorised) return error_reply(401, "unauthorized");
  return std::nullopt;
}

ApiReply answer(const ApiRequest& request, ApiContext& context) {
  const Route* route = find_route(request.method, path_of(request.target));
  // Only a recall or a model route may leave its hit to the batch; anything
  // else is answered with every earlier hit in the ledger.
  if (context.batch && (route == nullptr || !leaves_hits_to_batch(route->operation))) context.batch->flush();
  if (context.ui) {
    // Runs ahead of admission(), which is why it is given the site rules itself; an empty result
    // lets the request go on.
    if (auto page = page_reply(request, context.site)) return std::move(*page);
  }
  if (auto early = admission(request, context.token, context.site)) return std::move(*early);
  // A preflight was already answered by admission(), so this is an OPTIONS request that passed the
  // token check, whatever its path.
  if (request.method == "OPTIONS") return ApiReply{204, ""};
  if (route == nullptr) return error_reply(404, "not found");
  switch (route->operation) {
    case Operation::metrics:
      if (context.metrics == nullptr) return error_reply(404, "not found");
      // Takes in what other processes have appended before the figures are rendered, as
      // ledger_stats() does.
      context.ledger.sync();
      return ApiReply{200, context.metrics->render(context.ledger), {}, std::string(kMetricsContentType)};
    case Operation::page:  // answered above when the page is on
      return error_reply(404, "not found");
    case Operation::history:
      if (!context.ui) return error_reply(404, "not found");
      if (!context.history_cache) context.history_cache = std::make_shared<HistoryCache>();
      return history_reply(context.ledger, context.service.cost_per_hit_usd, current_hour(), context.metrics,
                           context.history_cache.get());
    case Operation::health:
      return health();
    case Operation::stats:
      return ledger_stats(context.ledger, context.service.cost_per_hit_usd);
    case Operation::model_local:
      return model_route_operation(request, ModelProtocol::local, context);
    case Operation::model_hosted:
      return model_route_operation(request, ModelProtocol::hosted, context);
    case Operation::forget:
      return forget_operation(request, context);
    case Operation::decide:
    case Operation::recall:
      break;
  }
  auto decision = read_decision_request(request.body, context, request.headers);
  if (!decision) return decision.error();
  // Cache-Control: only-if-cached on a decide answers as a recall does.
  if (route->operation == Operation::recall || decision->policy.only_if_cached) return recall(*decision, context);
  // Tested after only-if-cached: a decide with both that and a freshness limit goes to recall(),
  // which applies the limit itself.
  if (decision->policy.applies()) return decide_under_policy(*decision, context);
  return decide_operation(*decision, context);
}

}  // namespace orvex
