#include "serve/routes.h"

#include "backends/decide.h"
#include "canon/fingerprint.h"
#include "schema/schema.h"
#include "store/stats.h"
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
};

std::expected<DecisionRequest, ApiReply> read_decision_request(std::string_view body_bytes,
                                                               const DecisionService& service,
                                                               SchemaCache& schemas) {
  const std::string_view text = is_valid_utf8(body_bytes) ? body_bytes : std::string_view();
  auto body = parse_json(text);
  if (!body) return std::unexpected(error_reply(400, "invalid JSON body"));

  const Json* schema_value = member(*body, "schema");
  std::expected<Schema, std::string> schema = std::unexpected(std::string(kSchemaRequired));
  if (schema_value && schema_value->is_string()) {
    // Only the loaded schemas are searched; the text never becomes a path.
    schema = schemas.resolve(schema_value->get_ref<const std::string&>(), service.data_dir);
  } else if (schema_value && schema_value->is_object()) {
    schema = validate_schema(*schema_value);
  }
  if (!schema) return std::unexpected(error_reply(400, schema.error()));

  const Json* state = member(*body, "state");
  return DecisionRequest{std::move(*schema), state ? *state : Json(nullptr),
                         string_member(*body, "model").value_or(service.default_model)};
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

ApiReply recall(const DecisionRequest& request, Ledger& ledger) {
  const DecideOutcome outcome = recall_cached(ledger, request.schema, request.state, request.model);
  if (!outcome.cached) return json_reply(200, outcome_json(outcome, OutcomeMember::fingerprint | OutcomeMember::hit));
  return json_reply(200, outcome_json(outcome, OutcomeMember::answers | OutcomeMember::cached |
                                                   OutcomeMember::confidence | OutcomeMember::fingerprint |
                                                   OutcomeMember::hit));
}

ApiReply decide(const DecisionRequest& request, Ledger& ledger, const BackendSettings& backend) {
  auto outcome = decide_cached(ledger, request.schema, request.state, request.model, backend);
  if (!outcome) return error_reply(502, outcome.error());
  return json_reply(200, outcome_json(*outcome, OutcomeMember::answers | OutcomeMember::cached |
                                                    OutcomeMember::confidence | OutcomeMember::fingerprint |
                                                    OutcomeMember::source));
}

}  // namespace

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

ApiReply error_reply(int status, std::string_view message) {
  return json_reply(status, Json{{"error", std::string(message)}});
}

ApiReply answer(const ApiRequest& request, ApiContext& context) {
  const std::string_view path = path_of(request.target);
  if (!is_authorised(path, request.headers, context.token)) return error_reply(401, "unauthorized");
  if (request.method == "OPTIONS") return ApiReply{204, ""};
  if (request.method == "GET") {
    if (path == "/health") return health();
    if (path == "/stats") return ledger_stats(context.ledger, context.service.cost_per_hit_usd);
    return error_reply(404, "not found");
  }
  if (request.method == "POST" && (path == "/decide" || path == "/recall")) {
    auto decision = read_decision_request(request.body, context.service, context.schemas);
    if (!decision) return decision.error();
    return path == "/recall" ? recall(*decision, context.ledger)
                             : decide(*decision, context.ledger, context.service.backend);
  }
  return error_reply(404, "not found");
}

}  // namespace orvex
