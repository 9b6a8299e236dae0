/*
 * Finds an answer in the ledger, then in the shared tier, and asks a model when neither has one.
 * The look canonicalises the state once, and its LocalRecall carries that text and the fingerprint
 * into finish_recall or start_decision; the latter answers or hands back a PendingDecision. After
 * the model step, finish_decision, finish_from_peer or abandon_decision ends the pending decision,
 * in the order decide_cached shows. A null tier skips the shared steps.
 */
#include "decide/decide.h"

#include "canon/canon.h"
#include "decide/shared_copy.h"

namespace orvex {
namespace {

// The record for a decision whose canonical state is already known, so that
// the fingerprint and the preview come from one canonicalisation.
DecisionRecord record_from_canonical(std::string_view model, const Schema& schema, std::string_view canonical,
                                     Json answers, std::string source) {
  DecisionRecord record;
  // Made from the same three inputs as the key in look_up_locally, so the record is filed under
  // the fingerprint that was looked up.
  record.fingerprint = fingerprint_of_canonical(model, schema, canonical);
  record.model = std::string(model);
  record.schema_id = schema.id;
  record.schema_version = schema.version;
  // Computed before the answers are moved into the record on the next line.
  record.confidence = overall_confidence(answers);
  record.answers = std::move(answers);
  record.source = std::move(source);
  record.created_at = utc_timestamp();
  record.hits = 0;
  record.state_preview = preview_of_canonical(canonical);
  return record;
}

}  // namespace

// Moves the texts and answers out of its own copy of the record. `kept` stays at its default, so a
// caller that wrote a ledger line sets it afterwards.
DecideOutcome hit_outcome(DecisionRecord record, std::string fingerprint, SharedLookup shared) {
  return DecideOutcome{.confidence = record.confidence,
                       .fingerprint = std::move(fingerprint),
                       .source = std::move(record.source),
                       .answers = std::move(record.answers),
                       .cached = true,
                       .shared = shared};
}

DecisionRecord fresh_record(std::string_view model, const Schema& schema, const Json& state, Json answers,
                            std::string source) {
  return record_from_canonical(model, schema, canonical_state(schema, state), std::move(answers), std::move(source));
}

LocalRecall look_up_locally(Ledger& ledger, const Schema& schema, const Json& state, std::string_view model) {
  // Returned beside the key because finish_decision builds the new record from it and so need not
  // canonicalise the state again.
  std::string canonical = canonical_state(schema, state);
  Fingerprint key = fingerprint_of_canonical(model, schema, canonical);
  auto record = ledger.lookup(key);
  return LocalRecall{std::move(key), std::move(canonical), std::move(record)};
}

DecideOutcome uncounted_local_hit(LocalRecall found) {
  return hit_outcome(std::move(*found.record), std::move(found.fingerprint), SharedLookup::not_asked);
}

DecideOutcome finish_recall(Ledger& ledger, const Schema& schema, std::string_view model, LocalRecall found,
                            SharedTier* shared, const std::function<bool(const DecisionRecord&)>& usable) {
  if (found.record) {
    // Counted while `found` is still whole: the next call moves its fingerprint away.
    ledger.record_hit(found.fingerprint);
    return uncounted_local_hit(std::move(found));
  }
  if (shared) {
    // A shared hit is counted where it is copied into the ledger.
    if (auto record = take_shared_hit(*shared, ledger, schema, model, found.fingerprint, usable)) {
      return hit_outcome(std::move(*record), std::move(found.fingerprint), SharedLookup::hit);
    }
  }
  // Reached when the ledger had no record and the tier was absent or gave nothing usable, so a
  // recall that the tier answered is not also counted as a miss.
  ledger.record_miss();
  return DecideOutcome{.fingerprint = std::move(found.fingerprint),
                       .answers = Json(nullptr),
                       .shared = shared ? SharedLookup::miss : SharedLookup::not_asked};
}

DecideOutcome recall_cached(Ledger& ledger, const Schema& schema, const Json& state, std::string_view model,
                            SharedTier* shared) {
  return finish_recall(ledger, schema, model, look_up_locally(ledger, schema, state, model), shared);
}

std::variant<DecideOutcome, PendingDecision> start_decision(Ledger& ledger, const Schema& schema, Json state,
                                                            std::string_view model, LocalRecall found,
                                                            SharedTier* shared, const BackendSettings& backend) {
  if (found.record) {
    // The result is held aside and set on the outcome below, since uncounted_local_hit writes no
    // line and leaves `kept` at its default.
    Kept kept = ledger.record_hit(found.fingerprint);
    DecideOutcome outcome = uncounted_local_hit(std::move(found));
    outcome.kept = std::move(kept);
    return outcome;
  }
  SharedLookup shared_lookup = SharedLookup::not_asked;
  bool claimed_elsewhere = false;
  if (shared) {
    // One call both looks and claims. `found` answers at once, `held` means another machine is
    // already asking, and with any other result this machine goes on to ask the model without
    // waiting.
    auto claim = shared->claim(schema.document, found.fingerprint, claim_hold(backend));
    if (claim.claim == SharedTier::Claim::found) {
      DecisionRecord record = keep_shared_hit(ledger, schema, model, found.fingerprint, *claim.record);
      return hit_outcome(std::move(record), std::move(found.fingerprint), SharedLookup::hit);
    }
    // A claim held elsewhere counts as a miss too; if that machine's answer arrives later,
    // finish_from_peer reports the lookup as a hit instead.
    shared_lookup = SharedLookup::miss;
    claimed_elsewhere = claim.claim == SharedTier::Claim::held;
  }
  // Counted and registered before the backend is asked, so both stay when it fails.
  ledger.record_miss();
  ledger.put_schema(schema.document);
  // Holds its own copies of the schema, state and model name, so it can outlive the caller's
  // arguments and be handed to another thread.
  return PendingDecision{.schema = schema,
                         .state = std::move(state),
                         .model = std::string(model),
                         .canonical = std::move(found.canonical),
                         .fingerprint = std::move(found.fingerprint),
                         .shared = shared_lookup,
                         .claimed_elsewhere = claimed_elsewhere};
}

std::expected<DecideOutcome, std::string> finish_decision(Ledger& ledger, PendingDecision pending,
                                                          BackendReply reply, SharedTier* shared) {
  // An answer the ledger could not read back is refused rather than stored.
  if (auto fits = check_answers_depth(reply.answers); !fits) {
    return std::unexpected(reply.source + " backend: " + fits.error());
  }
  // Reuses the canonical text from the look, so the stored record gets the same fingerprint that
  // the outcome reports from `pending`.
  DecisionRecord fresh = record_from_canonical(pending.model, pending.schema, pending.canonical,
                                               std::move(reply.answers), std::move(reply.source));
  // Tells what became of this machine's own record, and is reported as such even when another
  // machine's answer replaces `fresh` below.
  Kept kept = ledger.put(fresh);
  // Another machine's answer, written first, is the one this machine keeps too.
  if (shared) {
    if (auto winner = share_new_decision(*shared, ledger, pending.schema, fresh)) fresh = std::move(*winner);
  }
  DecideOutcome outcome = hit_outcome(std::move(fresh), std::move(pending.fingerprint), pending.shared);
  // hit_outcome marks its result as cached, but here the model was asked, so the mark is taken
  // back, also when the winner came from the tier.
  outcome.cached = false;
  outcome.kept = std::move(kept);
  return outcome;
}

// A timeout of 2 s gives max(5000, 2500) = 5000 ms, and one of 10 s gives 10500 ms. Without a
// timeout the hold is 5000 ms, however long the call takes.
std::chrono::milliseconds claim_hold(const BackendSettings& backend) {
  // Long enough for a model call to end (the bound, when there is one), short
  // enough that a machine that died while asking holds the others up little.
  constexpr std::chrono::milliseconds kHold{5000};
  if (backend.timeout) return std::max(kHold, *backend.timeout + std::chrono::milliseconds(500));
  return kHold;
}

std::optional<DecisionRecord> wait_for_peer(const PendingDecision& pending, const BackendSettings& backend,
                                            SharedTier* tier) {
  // When this machine may ask for itself there is no peer to wait for, so it goes to the model
  // without delay.
  if (!tier || !pending.claimed_elsewhere) return std::nullopt;
  // The wait is measured from this moment, not from when the other machine made its claim, and its
  // length comes from this machine's own backend settings.
  const auto until = SharedClock::now() + claim_hold(backend);
  return tier->wait_for_decision(pending.schema.document, pending.fingerprint, until);
}

std::expected<ModelAnswer, BackendFailure> ask_model_once(const PendingDecision& pending,
                                                          const BackendSettings& backend, SharedTier* tier) {
  // A peer's decision returns before the backend is called, so a successful answer holds either
  // `peer` or `reply`, which decide_cached relies on.
  if (auto peer = wait_for_peer(pending, backend, tier)) return ModelAnswer{.peer = std::move(peer)};
  auto reply = ask_backend(pending.schema, pending.state, backend);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return ModelAnswer{.reply = std::move(*reply)};
}

void abandon_decision(const PendingDecision& pending, SharedTier* shared) {
  // Others waiting on this machine's claim ask for themselves at once.
  if (shared && !pending.claimed_elsewhere) shared->release_claim(pending.fingerprint);
}

DecideOutcome finish_from_peer(Ledger& ledger, PendingDecision pending, const DecisionRecord& peer) {
  DecisionRecord kept = received_shared_record(peer, pending.model, pending.schema);
  // Stored before the record is moved into the outcome. `cached` stays true here, unlike in
  // finish_decision, because no model was asked on this machine.
  Kept written = ledger.put(kept);
  DecideOutcome outcome = hit_outcome(std::move(kept), std::move(pending.fingerprint), SharedLookup::hit);
  outcome.kept = std::move(written);
  return outcome;
}

std::expected<DecideOutcome, std::string> decide_cached(Ledger& ledger, const Schema& schema, const Json& state,
                                                        std::string_view model, const BackendSettings& backend,
                                                        SharedTier* shared) {
  // `state` is copied into the step, not moved, so the look in the same argument list reads it
  // intact whichever is evaluated first.
  auto step = start_decision(ledger, schema, state, model, look_up_locally(ledger, schema, state, model), shared,
                             backend);
  if (auto* answered = std::get_if<DecideOutcome>(&step)) return std::move(*answered);
  PendingDecision& pending = std::get<PendingDecision>(step);
  auto answer = ask_model_once(pending, backend, shared);
  // The error text is returned after the claim is given up; the miss and schema lines written by
  // start_decision remain in the ledger.
  if (!answer) {
    abandon_decision(pending, shared);
    return std::unexpected(std::move(answer.error().message));
  }
  if (answer->peer) return finish_from_peer(ledger, std::move(pending), *answer->peer);
  return finish_decision(ledger, std::move(pending), std::move(*answer->reply), shared);
}

Json outcome_json(const DecideOutcome& outcome, unsigned members) {
  // Each member is one bit, so answers | confidence is 1 | 4 = 5, and an object made with 5 has
  // those two members and no others.
  const auto has = [members](OutcomeMember member) { return (members & static_cast<unsigned>(member)) != 0; };
  Json out = Json::object();
  if (has(OutcomeMember::answers)) out["answers"] = outcome.answers;
  if (has(OutcomeMember::cached)) out["cached"] = outcome.cached;
  if (has(OutcomeMember::confidence)) out["confidence"] = outcome.confidence ? Json(*outcome.confidence) : Json(nullptr);
  if (has(OutcomeMember::fingerprint)) out["fingerprint"] = outcome.fingerprint;
  if (has(OutcomeMember::hit)) out["hit"] = outcome.cached;
  if (has(OutcomeMember::source)) out["source"] = outcome.source;
  return out;
}

}  // namespace orvex
