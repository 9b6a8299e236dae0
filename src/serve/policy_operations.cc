#include "serve/policy_operations.h"

#include <chrono>

#include "serve/hit_batch.h"

namespace orvex {
namespace {

constexpr std::string_view kSchemaRequired =
    "`schema` (an inline schema object, or a registered schema id) is required";

}  // namespace

ApiReply recall_under_policy(const DecisionRequest& request, ApiContext& context) {
  // A miss line, or the shared tier's copy, must come after the hits answered before it.
  if (context.batch) context.batch->flush();
  PolicyOutcome recalled = recall_with_policy(context.ledger, request.schema, request.state, request.model,
                                              request.policy.cache, context.shared);
  const DecideOutcome& outcome = recalled.outcome;
  count_outcome(context.metrics, request.schema.id, outcome.cached, outcome.shared);
  if (!outcome.cached) {
    Json missed = outcome_json(outcome, OutcomeMember::fingerprint | OutcomeMember::hit);
    if (recalled.stale) missed["stale"] = true;  // an answer is stored, but too old to count
    return json_reply(200, missed);
  }
  return json_reply(200, outcome_json(outcome, OutcomeMember::answers | OutcomeMember::cached |
                                                   OutcomeMember::confidence | OutcomeMember::fingerprint |
                                                   OutcomeMember::hit));
}

ApiReply decide_under_policy(const DecisionRequest& request, ApiContext& context) {
  if (context.batch) context.batch->flush();
  const auto started = std::chrono::steady_clock::now();
  auto decided = decide_with_policy(context.ledger, request.schema, request.state, request.model,
                                    context.service.backend, request.policy.cache, context.shared);
  if (context.metrics != nullptr) {
    const bool asked = !decided || !decided->outcome.cached;
    const SharedLookup shared_lookup = decided          ? decided->outcome.shared
                                       : context.shared ? SharedLookup::miss
                                                        : SharedLookup::not_asked;
    count_outcome(context.metrics, request.schema.id, !asked, shared_lookup);
    if (asked) context.metrics->count_backend_call(std::chrono::steady_clock::now() - started, !decided);
  }
  if (!decided) return error_reply(502, decided.error());
  return json_reply(200, outcome_json(decided->outcome, OutcomeMember::answers | OutcomeMember::cached |
                                                            OutcomeMember::confidence | OutcomeMember::fingerprint |
                                                            OutcomeMember::source));
}

ApiReply forget_operation(const ApiRequest& request, ApiContext& context) {
  const auto resolve = [&](const Json& schema) -> std::expected<Schema, std::string> {
    if (schema.is_string()) return resolve_for_request(schema.get<std::string>(), context);
    if (schema.is_object()) return validate_schema(schema);
    return std::unexpected(std::string(kSchemaRequired));
  };
  ForgetAnswer answered =
      forget_request(request.body, context.ledger, context.shared, context.service.default_model, resolve);
  return json_reply(answered.status, answered.body);
}

}  // namespace orvex
