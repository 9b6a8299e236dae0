// POST /decide: a hit answers at once; a miss writes its miss and schema
// lines, then asks the model on a call thread, and its reply is made once the
// answers are stored. Requests for the same decision while its call is out
// wait for it and are then answered as hits.
#include <chrono>
#include <cstdio>

#include "serve/hit_batch.h"
#include "serve/model_calls.h"
#include "serve/operations.h"

namespace orvex {
namespace {

// A decision the backend was paid for and the ledger could not write (the
// data directory is a file, read-only, the disk full ...) is still answered;
// the server says so on standard error once per cause.
void log_keep_fault(const Kept& kept, std::string& logged) {
  if (kept.written || kept.what() == logged) return;
  logged = kept.what();
  const std::string line = "orvex: warning: decision not kept: " + logged + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

ApiReply outcome_reply(const DecideOutcome& outcome) {
  return json_reply(200, outcome_json(outcome, OutcomeMember::answers | OutcomeMember::cached |
                                                   OutcomeMember::confidence | OutcomeMember::fingerprint |
                                                   OutcomeMember::source));
}

}  // namespace

ApiReply answer_later(ApiContext&) {
  ApiReply later;
  later.later = true;
  return later;
}

SharedTier* call_thread_tier(const std::optional<SharedSettings>& settings, ServeMetrics* metrics) {
  if (!settings) return nullptr;
  // One connection per call thread: a tier is used by one thread at a time.
  thread_local std::optional<SharedTier> tier;
  if (!tier) {
    tier.emplace(*settings, SharedReconnect::with_backoff, [metrics](const std::string& message) {
      if (metrics) metrics->count_shared_fault();
      warn_once_on_stderr(message);
    });
  }
  return &*tier;
}

ApiReply finish_decide(PendingDecision pending, std::expected<ModelAnswer, BackendFailure> answer,
                       ApiContext& context) {
  const std::string schema_id = pending.schema.id;
  const SharedLookup shared_lookup = pending.shared;
  if (!answer) {
    abandon_decision(pending, context.shared);
    count_outcome(context.metrics, schema_id, false, shared_lookup);
    return error_reply(answer.error().timed_out ? 504 : 502, answer.error().message);
  }
  if (answer->peer) {
    // Another machine of the fleet asked the model meanwhile.
    count_outcome(context.metrics, schema_id, false, shared_lookup);
    const DecideOutcome outcome = finish_from_peer(context.ledger, std::move(pending), *answer->peer);
    log_keep_fault(outcome.kept, context.keep_fault_logged);
    return outcome_reply(outcome);
  }
  auto outcome = finish_decision(context.ledger, std::move(pending), std::move(*answer->reply), context.shared);
  count_outcome(context.metrics, schema_id, false, shared_lookup);
  if (!outcome) return error_reply(502, outcome.error());
  log_keep_fault(outcome->kept, context.keep_fault_logged);
  return outcome_reply(*outcome);
}

ApiReply decide_operation(const DecisionRequest& request, ApiContext& context) {
  LocalRecall found = look_up_locally(context.ledger, request.schema, request.state, request.model);
  if (!found.record && context.calls && context.calls->in_flight(found.fingerprint)) {
    // Answered again once that call is back: a hit when it stored its answers.
    context.calls->wait(found.fingerprint, std::move(*context.job));
    return answer_later(context);
  }
  auto step = start_decision(context.ledger, request.schema, request.state, request.model, std::move(found),
                             context.shared, context.service.backend);
  if (auto* answered = std::get_if<DecideOutcome>(&step)) {
    count_outcome(context.metrics, request.schema.id, true, answered->shared);
    // A hit is answered only once its line is in ledger.log.
    if (!answered->kept.written) return hit_not_recorded(answered->kept);
    return outcome_reply(*answered);
  }
  PendingDecision pending = std::move(std::get<PendingDecision>(step));
  const BackendSettings& backend = context.service.backend;
  ServeMetrics* metrics = context.metrics;
  if (!context.calls) {
    const auto started = std::chrono::steady_clock::now();
    auto reply = ask_model_once(pending, backend, context.shared);
    if (metrics && !(reply && reply->peer)) {
      metrics->count_backend_call(std::chrono::steady_clock::now() - started, !reply);
    }
    return finish_decide(std::move(pending), std::move(reply), context);
  }
  const std::string key = pending.fingerprint;
  const std::optional<SharedSettings> shared = context.shared ? context.service.shared : std::nullopt;
  context.calls->start(key, std::move(*context.job), [pending = std::move(pending), backend, metrics, shared]() mutable {
    const auto started = std::chrono::steady_clock::now();
    // A connection of the call thread's own only to wait for another machine.
    auto reply = ask_model_once(pending, backend, pending.claimed_elsewhere ? call_thread_tier(shared, metrics) : nullptr);
    const auto took = std::chrono::steady_clock::now() - started;
    return ModelCalls::Finish([pending = std::move(pending), reply = std::move(reply), metrics,
                               took](ApiContext& loop) mutable {
      // Another machine's answer was no call of this one.
      if (metrics && !(reply && reply->peer)) metrics->count_backend_call(took, !reply);
      return finish_decide(std::move(pending), std::move(reply), loop);
    });
  });
  return answer_later(context);
}

}  // namespace orvex
