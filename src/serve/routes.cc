#include "serve/routes.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "decide/decide.h"
#include "canon/fingerprint.h"
#include "schema/schema.h"
#include "serve/cache_requests.h"
#include "serve/hit_batch.h"
#include "store/record.h"
#include "store/stats.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace orvex {
namespace {

constexpr std::string_view kSchemaRequired =
    "`schema` (an inline schema object, or a registered schema id) is required";

ApiReply json_reply(int status, const Json& body) { return ApiReply{status, compact(body)}; }

// What POST /decide and POST /recall take from the body: the schema, the
// state and the model, or the 400 answer that ends the request.
struct DecisionRequest {
  Schema schema;
  Json state;
  std::string model;
  RequestPolicy policy;  // max_age, refresh, no_store and Cache-Control
};

std::expected<DecisionRequest, ApiReply> read_decision_request(std::string_view body_bytes,
                                                               const DecisionService& service,
                                                               SchemaCache& schemas, bool in_batch,
                                                               const HeaderList& headers) {
  const std::string_view text = is_valid_utf8(body_bytes) ? body_bytes : std::string_view();
  auto body = parse_json(text);
  if (!body) return std::unexpected(error_reply(400, "invalid JSON body"));

  const Json* schema_value = member(*body, "schema");
  std::expected<Schema, std::string> schema = std::unexpected(std::string(kSchemaRequired));
  if (schema_value && schema_value->is_string()) {
    // Only the loaded schemas are searched; the text never becomes a path.
    const std::string& reference = schema_value->get_ref<const std::string&>();
    schema = in_batch ? schemas.resolve_as_looked(reference, service.data_dir)
                      : schemas.resolve(reference, service.data_dir);
  } else if (schema_value && schema_value->is_object()) {
    schema = validate_schema(*schema_value);
  }
  if (!schema) return std::unexpected(error_reply(400, schema.error()));
  if (auto fits = check_schema_depth(schema->document); !fits) return std::unexpected(error_reply(400, fits.error()));

  std::string model = string_member(*body, "model").value_or(service.default_model);
  // A model name is one line of the fingerprint input.
  if (model.find('\n') != std::string::npos) {
    return std::unexpected(error_reply(400, "the model name may not contain a line feed"));
  }
  auto policy = read_request_policy(*body, headers, *schema);
  if (!policy) return std::unexpected(error_reply(400, policy.error()));
  const Json* state = member(*body, "state");
  return DecisionRequest{std::move(*schema), state ? *state : Json(nullptr), std::move(model), *policy};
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

// What a decision shows of the cache: a hit or a miss for its schema, and
// what the shared tier gave when it was asked.
void count_outcome(ServeMetrics* metrics, const std::string& schema_id, bool cached, SharedLookup shared) {
  if (metrics == nullptr) return;
  metrics->count_cache(schema_id, cached ? CacheResult::hit : CacheResult::miss);
  if (shared != SharedLookup::not_asked) {
    metrics->count_shared(shared == SharedLookup::hit ? SharedResult::hit : SharedResult::miss);
  }
}

ApiReply recall(const DecisionRequest& request, ApiContext& context) {
  LocalRecall found = look_up_locally(context.ledger, request.schema, request.state, request.model);
  DecideOutcome outcome;
  bool stale = false;
  if (request.policy.cache.max_age) (void)apply_policy_to_lookup(found, request.policy.cache);
  if (request.policy.cache.max_age && !found.record) {
    // Under a limit, a miss here (or a stale answer) leaves the shared tier's copy to be judged by its own time.
    if (context.batch) context.batch->flush();
    PolicyOutcome recalled =
        recall_with_policy(context.ledger, request.schema, request.state, request.model, request.policy.cache,
                           context.shared);
    outcome = std::move(recalled.outcome);
    stale = recalled.stale;
  } else if (found.record && context.batch) {
    context.batch->defer(found.fingerprint);
    outcome = uncounted_local_hit(std::move(found));
  } else {
    // A miss line, or the shared tier's copy, must come after the hits answered before it.
    if (context.batch) context.batch->flush();
    outcome = finish_recall(context.ledger, request.schema, request.model, std::move(found), context.shared);
  }
  count_outcome(context.metrics, request.schema.id, outcome.cached, outcome.shared);
  if (!outcome.cached) {
    Json missed = outcome_json(outcome, OutcomeMember::fingerprint | OutcomeMember::hit);
    if (stale) missed["stale"] = true;
    return json_reply(200, missed);
  }
  return json_reply(200, outcome_json(outcome, OutcomeMember::answers | OutcomeMember::cached |
                                                   OutcomeMember::confidence | OutcomeMember::fingerprint |
                                                   OutcomeMember::hit));
}

// A decision the backend was paid for and the ledger cannot keep (the data
// directory is a file, read-only, ...) is still answered; the server says so
// on standard error once per cause.
void log_keep_fault(const Ledger& ledger, std::string& logged) {
  auto kept = check_appendable(ledger.path());
  if (kept || kept.error() == logged) return;
  logged = kept.error();
  const std::string line = "orvex: warning: decision not kept: " + logged + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

ApiReply decide(const DecisionRequest& request, Ledger& ledger, const BackendSettings& backend,
                SharedTier* shared, std::string& keep_fault_logged, ServeMetrics* metrics) {
  const auto started = std::chrono::steady_clock::now();
  auto decided = decide_with_policy(ledger, request.schema, request.state, request.model, backend,
                                    request.policy.cache, shared);
  std::expected<DecideOutcome, std::string> outcome =
      decided ? std::expected<DecideOutcome, std::string>(std::move(decided->outcome))
              : std::unexpected(std::move(decided.error()));
  if (metrics != nullptr) {
    // Only a miss on both tiers asks the backend, and only the backend fails.
    const bool asked = !outcome || !outcome->cached;
    // A failure comes after a miss on the shared tier, when there is one.
    const SharedLookup shared_lookup = outcome    ? outcome->shared
                                       : shared ? SharedLookup::miss
                                                : SharedLookup::not_asked;
    count_outcome(metrics, request.schema.id, !asked, shared_lookup);
    if (asked) metrics->count_backend_call(std::chrono::steady_clock::now() - started, !outcome);
  }
  if (!outcome) return error_reply(502, outcome.error());
  if (!outcome->cached && !request.policy.cache.no_store) log_keep_fault(ledger, keep_fault_logged);
  return json_reply(200, outcome_json(*outcome, OutcomeMember::answers | OutcomeMember::cached |
                                                    OutcomeMember::confidence | OutcomeMember::fingerprint |
                                                    OutcomeMember::source));
}

ApiReply forget(const ApiRequest& request, ApiContext& context) {
  const auto resolve = [&](const Json& schema) -> std::expected<Schema, std::string> {
    if (schema.is_string()) return context.schemas.resolve(schema.get<std::string>(), context.service.data_dir);
    if (schema.is_object()) return validate_schema(schema);
    return std::unexpected(std::string(kSchemaRequired));
  };
  ForgetAnswer answered =
      forget_request(request.body, context.ledger, context.shared, context.service.default_model, resolve);
  return json_reply(answered.status, answered.body);
}

bool has_header(const HeaderList& headers, std::string_view wanted) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
    return header.first.size() == wanted.size() &&
           ::strncasecmp(header.first.data(), wanted.data(), wanted.size()) == 0;
  });
}

ApiReply preflight_reply() {
  return ApiReply{204, "",
                  HeaderList{{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                             {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                             {"Access-Control-Max-Age", "600"}}};
}

}  // namespace

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view route_label(const ApiRequest& request) {
  // Made once from the fixed table, so no label ever comes from a request.
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> made;
    for (const Route& entry : kRoutes) made.push_back(std::string(entry.method) + " " + std::string(entry.path));
    return made;
  }();
  const Route* route = find_route(request.method, path_of(request.target));
  return route != nullptr ? std::string_view(labels[static_cast<std::size_t>(route - kRoutes)]) : "other";
}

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
  if (!is_authorised(path_of(request.target), request.headers, token)) return error_reply(401, "unauthorized");
  return std::nullopt;
}

ApiReply answer(const ApiRequest& request, ApiContext& context) {
  const Route* route = find_route(request.method, path_of(request.target));
  // Only a recall may leave its hit to the batch; anything else is answered
  // with every earlier hit in the ledger.
  if (context.batch && (route == nullptr || route->operation != Operation::recall)) context.batch->flush();
  if (auto early = admission(request, context.token, context.site)) return std::move(*early);
  if (request.method == "OPTIONS") return ApiReply{204, ""};
  if (route == nullptr) return error_reply(404, "not found");
  switch (route->operation) {
    case Operation::metrics:
      if (context.metrics == nullptr) return error_reply(404, "not found");
      context.ledger.sync();
      return ApiReply{200, context.metrics->render(context.ledger), {}, std::string(kMetricsContentType)};
    case Operation::health:
      return health();
    case Operation::stats:
      return ledger_stats(context.ledger, context.service.cost_per_hit_usd);
    case Operation::forget:
      return forget(request, context);
    case Operation::decide:
    case Operation::recall:
      break;
  }
  auto decision =
      read_decision_request(request.body, context.service, context.schemas, context.batch != nullptr, request.headers);
  if (!decision) return decision.error();
  // Cache-Control: only-if-cached on a decide answers as a recall does.
  return route->operation == Operation::recall || decision->policy.only_if_cached
             ? recall(*decision, context)
             : decide(*decision, context.ledger, context.service.backend, context.shared, context.keep_fault_logged,
                      context.metrics);
}

}  // namespace orvex
