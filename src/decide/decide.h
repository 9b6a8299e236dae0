// The cache-first operations: answer a schema's questions about a state from
// the ledger, else from the shared tier, else by asking a model and storing
// its answers. The commands call the whole operations; the server calls
// their steps, so that the ledger's steps stay on its one thread and the
// model is asked on others (see serve/decision_calls.h).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backends/ask.h"
#include "canon/fingerprint.h"
#include "schema/schema.h"
#include "shared/tier.h"
#include "store/ledger.h"
#include "store/record.h"
#include "util/json.h"

namespace orvex {

// What the shared tier gave after a local miss.
enum class SharedLookup { not_asked, hit, miss };

struct DecideOutcome {
  std::optional<double> confidence;
  std::string fingerprint;
  std::string source;
  Json answers;
  bool cached = false;
  SharedLookup shared = SharedLookup::not_asked;
  Kept kept;  // what became of a new decision's put line, or of a local hit's line
};

// Answers from the ledger, or asks the backend the settings select and stores
// the new decision. The miss and schema lines are written before the backend
// is asked, so they stay when it fails; the error is the backend's message.
std::expected<DecideOutcome, std::string> decide_cached(Ledger& ledger, const Schema& schema, const Json& state,
                                                        std::string_view model, const BackendSettings& backend,
                                                        SharedTier* shared = nullptr);

// Answers from the ledger only: a hit is counted and answered (cached is
// true), a miss is counted and has only its fingerprint. Never asks a backend.
// With a shared tier, a local miss is looked up there (and, for decide, a new
// decision is offered to it; see decide/shared_copy.h).
DecideOutcome recall_cached(Ledger& ledger, const Schema& schema, const Json& state, std::string_view model,
                            SharedTier* shared = nullptr);

// --- The steps, for a caller that runs the ledger's part on one thread and
// the model's on others, or that appends the hit lines of several recalls in
// one change (the server).

// The look at the local ledger, which writes nothing: the state's canonical
// form and fingerprint, and the record stored under it, if any.
struct LocalRecall {
  std::string fingerprint;
  std::string canonical;
  std::optional<DecisionRecord> record;
};
LocalRecall look_up_locally(Ledger& ledger, const Schema& schema, const Json& state, std::string_view model);

// The answer recall_cached gives for a local hit, without counting it, for the
// caller to record (`found.record` must be there) ...
DecideOutcome uncounted_local_hit(LocalRecall found);
// ... or everything recall_cached does after its own look: the hit counted,
// or on a local miss the shared tier asked and a hit or miss counted. With
// `usable`, a shared copy it refuses is a miss (see take_shared_hit).
DecideOutcome finish_recall(Ledger& ledger, const Schema& schema, std::string_view model, LocalRecall found,
                            SharedTier* shared = nullptr,
                            const std::function<bool(const DecisionRecord&)>& usable = {});

// The answer a stored record gives under `fingerprint` (cached is true; the
// caller sets what else differs).
DecideOutcome hit_outcome(DecisionRecord record, std::string fingerprint, SharedLookup shared);

// A decision whose miss is counted and whose schema is registered: what is
// needed to ask the model (off the ledger's thread) and store its answers.
struct PendingDecision {
  Schema schema;
  Json state;
  std::string model;
  std::string canonical;
  std::string fingerprint;
  SharedLookup shared = SharedLookup::not_asked;
  // Another machine of the fleet holds the claim on this decision in the
  // shared tier: its answer is waited for before the model is asked here.
  bool claimed_elsewhere = false;
};

// The ledger's first step of a decision after the look: a hit (counted, from
// the ledger or the shared tier) answers at once; a miss writes its miss and
// schema lines and becomes a pending decision. With a shared tier, the look
// there also claims the decision for this machine (one round trip).
std::variant<DecideOutcome, PendingDecision> start_decision(Ledger& ledger, const Schema& schema, Json state,
                                                            std::string_view model, LocalRecall found,
                                                            SharedTier* shared = nullptr,
                                                            const BackendSettings& backend = {});

// The ledger's last step: the model's reply becomes a record, is stored and,
// with a shared tier, offered to it (another machine's answer written first
// is the one kept). Answers too deep for a ledger line are refused unstored.
std::expected<DecideOutcome, std::string> finish_decision(Ledger& ledger, PendingDecision pending,
                                                          BackendReply reply, SharedTier* shared = nullptr);

// What the model step of a pending decision gave: the model's reply, or the
// decision another machine of the fleet made meanwhile.
struct ModelAnswer {
  std::optional<BackendReply> reply;
  std::optional<DecisionRecord> peer;  // from the shared tier
};

// The model step, which touches no ledger (any thread may run it). When
// another machine holds the claim, its decision is waited for in `tier`
// (until the claim expires or is given up; then this machine asks itself).
// A tier that is down or slow changes nothing. `tier` must not be used by
// another thread meanwhile.
std::expected<ModelAnswer, BackendFailure> ask_model_once(const PendingDecision& pending,
                                                          const BackendSettings& backend, SharedTier* tier);

// The first half of the model step: when another machine holds the claim,
// its decision as the tier gives it before the claim's hold runs out;
// nothing otherwise (then this machine asks the model itself).
std::optional<DecisionRecord> wait_for_peer(const PendingDecision& pending, const BackendSettings& backend,
                                            SharedTier* tier);

// After a failed call: this machine's claim is given up, so that the others
// ask at once.
void abandon_decision(const PendingDecision& pending, SharedTier* shared);

// How long a claim in the shared tier holds: a machine that finds one waits
// at most this long for the decision before it asks the model itself.
std::chrono::milliseconds claim_hold(const BackendSettings& backend);

// The ledger's last step when another machine answered: its record is kept
// as one received from the tier (the miss was already counted).
DecideOutcome finish_from_peer(Ledger& ledger, PendingDecision pending, const DecisionRecord& peer);

// The members an outcome is shown with; each answer picks its own set.
enum class OutcomeMember : unsigned {
  answers = 1u << 0,
  cached = 1u << 1,
  confidence = 1u << 2,
  fingerprint = 1u << 3,
  hit = 1u << 4,  // the same value as cached
  source = 1u << 5,
};
constexpr unsigned operator|(OutcomeMember a, OutcomeMember b) {
  return static_cast<unsigned>(a) | static_cast<unsigned>(b);
}
constexpr unsigned operator|(unsigned a, OutcomeMember b) { return a | static_cast<unsigned>(b); }

// The outcome as a JSON object holding exactly the chosen members (a
// confidence that is absent is null).
Json outcome_json(const DecideOutcome& outcome, unsigned members);

// A new record for answers to (model, schema, state), as every road that
// stores a fresh decision builds it: fingerprint and preview of the state,
// overall confidence, created now, no hits.
DecisionRecord fresh_record(std::string_view model, const Schema& schema, const Json& state, Json answers,
                            std::string source);

}  // namespace orvex
