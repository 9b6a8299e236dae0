// What a caller may ask of the cache beyond the plain operations: a freshness
// limit (an answer older than it is a miss, and decide asks anew and replaces
// it), a refresh (ask anew even when an answer is stored, and replace it) and
// do-not-store (answer from the ledger when it can, else ask and answer
// without storing). A stale answer is counted as a miss, never as a hit.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "decide/decide.h"
#include "decide/freshness.h"

namespace orvex {

struct CachePolicy {
  std::optional<MaxAge> max_age;  // the smallest limit that applies (the schema's included)
  bool refresh = false;
  bool no_store = false;
};

// The outcome, and whether a stored answer was passed over for its age.
struct PolicyOutcome {
  DecideOutcome outcome;
  bool stale = false;
};

// The limit of a request: the caller's, and the schema document's max_age,
// the smaller winning; a malformed schema max_age is an error naming it.
std::expected<std::optional<MaxAge>, std::string> request_max_age(const Schema& schema,
                                                                  std::optional<MaxAge> caller);

// The look at the ledger with the policy applied: a stored record that is
// stale (or passed over for a refresh) is dropped from `found`; returns
// whether it was stale.
bool apply_policy_to_lookup(LocalRecall& found, const CachePolicy& policy);

// recall_cached under a freshness limit: a stale local record is a miss (the
// shared tier is asked then), and so is a stale shared copy.
PolicyOutcome recall_with_policy(Ledger& ledger, const Schema& schema, const Json& state, std::string_view model,
                                 const CachePolicy& policy, SharedTier* shared = nullptr);

// The first step of a decision under the policy (see start_decision). With
// no_store, a miss counts its miss and registers nothing.
struct PolicyPending {
  PendingDecision pending;
  bool stale = false;
  bool replaces = false;  // a stored answer is to be replaced (stale, or a refresh)
};
std::variant<PolicyOutcome, PolicyPending> start_decision_with_policy(Ledger& ledger, const Schema& schema,
                                                                      Json state, std::string_view model,
                                                                      LocalRecall found, const CachePolicy& policy,
                                                                      SharedTier* shared = nullptr);

// The last step: stores the reply (unless no_store) as finish_decision does.
// A decision that replaces one also replaces the shared tier's copy, so that
// the tier does not hand the old answer back.
std::expected<PolicyOutcome, std::string> finish_decision_with_policy(Ledger& ledger, PolicyPending pending,
                                                                      BackendReply reply, const CachePolicy& policy,
                                                                      SharedTier* shared = nullptr);

// decide_cached under the policy, both steps and the backend call between.
std::expected<PolicyOutcome, std::string> decide_with_policy(Ledger& ledger, const Schema& schema, const Json& state,
                                                             std::string_view model, const BackendSettings& backend,
                                                             const CachePolicy& policy, SharedTier* shared = nullptr);

}  // namespace orvex
