/*
 * Answers decide, recall and forget requests against the ledger and the shared tier, with the
 * request's cache policy applied to the first two. A decide tries stored answers first, then
 * either joins a model call already out for the same fingerprint or makes its own, in place or on
 * a call thread. Both ways of asking end in the same last step, which counts the miss and hands
 * the model's reply to the ledger code. Decide and recall flush the pending hit batch before they
 * touch the ledger.
 */
#include "serve/policy_operations.h"

#include <chrono>

#include "serve/hit_batch.h"
#include "serve/model_calls.h"

namespace orvex {
ApiReply recall_under_policy(const DecisionRequest& request, ApiContext& context) {
  // A miss line, or the shared tier's copy, must come after the hits answered before it.
  if (context.batch) context.batch->flush();
  PolicyOutcome recalled = recall_with_policy(context.ledger, request.schema, request.state, request.model,
                                              request.policy.cache, context.shared);
  const DecideOutcome& outcome = recalled.outcome;
  count_outcome(context.metrics, request.schema.id, outcome.cached, outcome.shared);
  // A miss is a 200 too: the body carries the fingerprint and the hit member but no answers.
  if (!outcome.cached) {
    Json missed = outcome_json(outcome, OutcomeMember::fingerprint | OutcomeMember::hit);
    if (recalled.stale) missed["stale"] = true;  // an answer is stored, but too old to count
    return json_reply(200, missed);
  }
  return json_reply(200, outcome_json(outcome, OutcomeMember::answers | OutcomeMember::cached |
                                                   OutcomeMember::confidence | OutcomeMember::fingerprint |
                                                   OutcomeMember::hit));
}

namespace {

// An error here becomes a 502, the same status as a failed model call that did not time out.
ApiReply policy_decide_reply(const std::expected<PolicyOutcome, std::string>& decided) {
  if (!decided) return error_reply(502, decided.error());
  return json_reply(200, outcome_json(decided->outcome, OutcomeMember::answers | OutcomeMember::cached |
                                                            OutcomeMember::confidence | OutcomeMember::fingerprint |
                                                            OutcomeMember::source));
}

// The loop's last step once the model answered (or failed).
ApiReply finish_policy_decide(PolicyPending step, std::expected<BackendReply, BackendFailure> reply,
                              const CachePolicy& policy, ApiContext& context) {
  const std::string schema_id = step.pending.schema.id;
  const SharedLookup shared_lookup = step.pending.shared;
  // Counted before the reply is looked at, so a failed model call is still a miss for its schema.
  count_outcome(context.metrics, schema_id, false, shared_lookup);
  if (!reply) return error_reply(reply.error().timed_out ? 504 : 502, reply.error().message);
  return policy_decide_reply(
      finish_decision_with_policy(context.ledger, std::move(step), std::move(*reply), policy, context.shared));
}

}  // namespace

ApiReply decide_under_policy(const DecisionRequest& request, ApiContext& context) {
  if (context.batch) context.batch->flush();
  LocalRecall found = look_up_locally(context.ledger, request.schema, request.state, request.model);
  // This must come before the decision is started: a second request for the same fingerprint then
  // waits instead of asking the model twice. The job is moved away, so only the later reply may
  // follow.
  if (context.calls && context.calls->in_flight(found.fingerprint)) {
    // Answered again once that call is back, under the same policy.
    context.calls->wait(found.fingerprint, std::move(*context.job));
    return answer_later(context);
  }
  const CachePolicy policy = request.policy.cache;
  auto step = start_decision_with_policy(context.ledger, request.schema, request.state, request.model,
                                         std::move(found), policy, context.shared);
  // An answer at this point needed no model call, so it counts as a hit.
  if (auto* answered = std::get_if<PolicyOutcome>(&step)) {
    count_outcome(context.metrics, request.schema.id, true, answered->outcome.shared);
    return policy_decide_reply(std::move(*answered));
  }
  PolicyPending pending = std::move(std::get<PolicyPending>(step));
  const BackendSettings& backend = context.service.backend;
  ServeMetrics* metrics = context.metrics;
  // Without call threads the model is asked right here, and this thread waits until it answers.
  if (!context.calls) {
    const auto started = std::chrono::steady_clock::now();
    auto reply = ask_backend(pending.pending.schema, pending.pending.state, backend);
    if (metrics) metrics->count_backend_call(std::chrono::steady_clock::now() - started, !reply);
    return finish_policy_decide(std::move(pending), std::move(reply), policy, context);
  }
  // The model is asked on a call thread, as for a plain decide; the ledger's
  // last step comes back to the loop.
  const std::string key = pending.pending.fingerprint;
  // The key is a copy of its own because the same call moves the pending decision into the
  // closure. The backend settings and the policy are captured by value, so the call thread does
  // not use this request's context.
  context.calls->start(key, std::move(*context.job), [pending = std::move(pending), backend, metrics, policy]() mutable {
    const auto started = std::chrono::steady_clock::now();
    auto reply = ask_backend(pending.pending.schema, pending.pending.state, backend);
    const auto took = std::chrono::steady_clock::now() - started;
    return ModelCalls::Finish([pending = std::move(pending), reply = std::move(reply), metrics, took,
                               policy](ApiContext& loop) mutable {
      // Counted before the reply is moved on. The time was taken on the call thread, so waiting
      // for the loop is not part of it.
      if (metrics) metrics->count_backend_call(took, !reply);
      return finish_policy_decide(std::move(pending), std::move(reply), policy, loop);
    });
  });
  return answer_later(context);
}

ApiReply forget_operation(const ApiRequest& request, ApiContext& context) {
  // Lets a forget body name its schema as a decide body does, by registered id or inline.
  const auto resolve = [&](const Json& schema) { return schema_of_request(&schema, context); };
  ForgetAnswer answered =
      forget_request(request.body, context.ledger, context.shared, context.service.default_model, resolve);
  return json_reply(answered.status, answered.body);
}

}  // namespace orvex
