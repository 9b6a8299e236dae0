/*
 * Adds a freshness limit, refresh and do-not-store to the plain cache steps. Its main device is to
 * empty the record in a LocalRecall, so that the plain steps see a miss while the canonical text
 * and fingerprint stay usable. A `stale` flag runs alongside, set by the local look or by the
 * filter given to the shared lookup. A decision goes through start, backend and finish, and the
 * same policy must be passed to both ends.
 */
#include "decide/policy.h"

#include <functional>

#include "decide/shared_copy.h"
#include "shared/forget.h"

namespace orvex {
namespace {

// Whether the shared tier's copy counts under the limit (its own created_at is
// the one checked); one that does not sets `stale`.
std::function<bool(const DecisionRecord&)> fresh_under(const CachePolicy& policy, bool& stale) {
  // Holds references to the policy and the flag, so it must not outlive either; the callers here
  // use it within a single call. It sets the flag but does not clear it, which preserves a stale
  // local finding.
  return [&policy, &stale](const DecisionRecord& peer) {
    if (!is_stale(peer, policy.max_age)) return true;
    stale = true;
    return false;
  };
}

}  // namespace

std::expected<std::optional<MaxAge>, std::string> request_max_age(const Schema& schema,
                                                                  std::optional<MaxAge> caller) {
  auto own = schema_max_age(schema);
  if (!own) return std::unexpected(own.error());
  // With a caller's limit of 1h and a schema limit of 15m, the result is 900 seconds.
  return smallest(caller, *own);
}

bool apply_policy_to_lookup(LocalRecall& found, const CachePolicy& policy) {
  if (!found.record) return false;
  // Judged before the reset destroys the record. A fresh record dropped for a refresh still
  // returns false, since its age was not the reason.
  const bool stale = is_stale(*found.record, policy.max_age);
  if (stale || policy.refresh) found.record.reset();
  return stale;
}

PolicyOutcome recall_with_policy(Ledger& ledger, const Schema& schema, const Json& state, std::string_view model,
                                 const CachePolicy& policy, SharedTier* shared) {
  // The schema's own max_age is not read here: the caller must already have merged it into the
  // policy, as request_max_age does. Without a limit nothing can be stale.
  if (!policy.max_age) return PolicyOutcome{recall_cached(ledger, schema, state, model, shared), false};
  LocalRecall found = look_up_locally(ledger, schema, state, model);
  bool stale = apply_policy_to_lookup(found, policy);
  // The filter may set `stale` during this call, so the flag has its final value only after it
  // returns.
  DecideOutcome recalled = finish_recall(ledger, schema, model, std::move(found), shared, fresh_under(policy, stale));
  // A stale copy passed over counts for nothing once a fresh one answered.
  if (recalled.cached) stale = false;
  return PolicyOutcome{std::move(recalled), stale};
}

std::variant<PolicyOutcome, PolicyPending> start_decision_with_policy(Ledger& ledger, const Schema& schema,
                                                                      Json state, std::string_view model,
                                                                      LocalRecall found, const CachePolicy& policy,
                                                                      SharedTier* shared) {
  // Read before the policy is applied, because that may drop the record. Together the two tests
  // show that a record existed and was passed over; a refresh with nothing stored locally replaces
  // nothing.
  const bool had_record = found.record.has_value();
  bool stale = apply_policy_to_lookup(found, policy);
  const bool replaces = had_record && !found.record;
  SharedLookup shared_lookup = SharedLookup::not_asked;
  // A refresh asks the model, not the tier.
  if (!found.record && shared && !policy.refresh) {
    // The tier is read through the freshness filter and no claim is made, unlike in
    // start_decision.
    if (auto record = take_shared_hit(*shared, ledger, schema, model, found.fingerprint, fresh_under(policy, stale))) {
      return PolicyOutcome{hit_outcome(std::move(*record), std::move(found.fingerprint), SharedLookup::hit), false};
    }
    shared_lookup = SharedLookup::miss;
  }
  // This branch comes before start_decision because that step would also write the schema line.
  if (!found.record && policy.no_store) {
    ledger.record_miss();
    return PolicyPending{PendingDecision{.schema = schema,
                                         .state = std::move(state),
                                         .model = std::string(model),
                                         .canonical = std::move(found.canonical),
                                         .fingerprint = std::move(found.fingerprint),
                                         .shared = shared_lookup},
                         stale, replaces};
  }
  // The tier is passed as null because it was already dealt with above. A record still in `found`
  // becomes a counted hit here; otherwise the miss and schema lines are written.
  auto step = start_decision(ledger, schema, std::move(state), model, std::move(found), nullptr);
  if (auto* answered = std::get_if<DecideOutcome>(&step)) return PolicyOutcome{std::move(*answered), false};
  PendingDecision pending = std::move(std::get<PendingDecision>(step));
  // start_decision saw no tier and reported not_asked, so the result of the lookup made above is
  // put in its place.
  pending.shared = shared_lookup;
  return PolicyPending{std::move(pending), stale, replaces};
}

std::expected<PolicyOutcome, std::string> finish_decision_with_policy(Ledger& ledger, PolicyPending step,
                                                                      BackendReply reply, const CachePolicy& policy,
                                                                      SharedTier* shared) {
  if (policy.no_store) {
    // The depth limit holds even though nothing is stored, so the same reply is refused with or
    // without no_store.
    if (auto fits = check_answers_depth(reply.answers); !fits) {
      return std::unexpected(reply.source + " backend: " + fits.error());
    }
    // Braced initialisers run in order, so the confidence is computed before the answers are
    // moved. `kept` stays at its default, as no line is written.
    DecideOutcome outcome{.confidence = overall_confidence(reply.answers),
                          .fingerprint = std::move(step.pending.fingerprint),
                          .source = std::move(reply.source),
                          .answers = std::move(reply.answers),
                          .cached = false,
                          .shared = step.pending.shared};
    return PolicyOutcome{std::move(outcome), step.stale};
  }
  // The tier still holds the answer being replaced, and keeps the first one
  // written: it goes first, and the new one is offered in its place.
  if (shared && step.replaces) {
    const std::string held[] = {step.pending.fingerprint};
    (void)delete_shared_decisions(shared->settings(), held);
  }
  // Moves the pending part alone, so step.stale can still be read below.
  auto finished = finish_decision(ledger, std::move(step.pending), std::move(reply), shared);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return PolicyOutcome{std::move(*finished), step.stale};
}

std::expected<PolicyOutcome, std::string> decide_with_policy(Ledger& ledger, const Schema& schema, const Json& state,
                                                             std::string_view model, const BackendSettings& backend,
                                                             const CachePolicy& policy, SharedTier* shared) {
  // Nothing asked of the cache: the plain operation, the shared tier's claim included.
  if (!policy.max_age && !policy.refresh && !policy.no_store) {
    auto decided = decide_cached(ledger, schema, state, model, backend, shared);
    if (!decided) return std::unexpected(std::move(decided.error()));
    return PolicyOutcome{std::move(*decided), false};
  }
  auto step = start_decision_with_policy(ledger, schema, state, model, look_up_locally(ledger, schema, state, model),
                                         policy, shared);
  if (auto* answered = std::get_if<PolicyOutcome>(&step)) return std::move(*answered);
  PolicyPending& pending = std::get<PolicyPending>(step);
  // The backend is asked directly, without ask_model_once: the policy's first step makes no claim,
  // so there is no peer to wait for and none to release when the call fails.
  auto reply = ask_backend(pending.pending.schema, pending.pending.state, backend);
  if (!reply) return std::unexpected(std::move(reply.error().message));
  return finish_decision_with_policy(ledger, std::move(pending), std::move(*reply), policy, shared);
}

}  // namespace orvex
