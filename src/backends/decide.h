// The cache-first decide operation and the three decision backends (mock,
// local model server, hosted model API) it asks on a miss.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
  Kept kept;  // what became of a new decision's put line
};

// Defaults of the backend settings.
inline constexpr std::string_view kDefaultBackend = "local";
inline constexpr std::string_view kDefaultLocalUrl = "http://127.0.0.1:8080/v1/decide";
inline constexpr std::string_view kDefaultZarnUrl = "https://api.zarn.example/v1/mainvane";
inline constexpr std::string_view kDefaultHostedModel = "zarn-latest";

// Which backend answers a miss, and where each one is. Resolved once by the
// program's configuration; "mock", "zarn", anything else the local server.
struct BackendSettings {
  std::string name{kDefaultBackend};            // ORVEX_BACKEND as given
  std::string local_url{kDefaultLocalUrl};      // ORVEX_LOCAL_URL
  std::string zarn_url{kDefaultZarnUrl};        // ORVEX_ZARN_URL
  std::string zarn_model{kDefaultHostedModel};  // ORVEX_ZARN_MODEL
  std::optional<std::string> zarn_key;          // PELLORY_API_KEY, else ZARN_API_KEY
  // Why the hosted backend cannot be asked with these settings (a variable
  // that must be text is not), reported as the backend's error.
  std::optional<std::string> problem;
};

struct BackendReply {
  std::string source;
  Json answers;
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
// decision is offered to it; see shared/local_copy.h).
DecideOutcome recall_cached(Ledger& ledger, const Schema& schema, const Json& state, std::string_view model,
                            SharedTier* shared = nullptr);

// recall_cached in two steps, for a caller that appends the hit lines of
// several recalls in one change (the server). First the look at the local
// ledger, which writes nothing: the state's fingerprint and the record stored
// under it, if any.
struct LocalRecall {
  std::string fingerprint;
  std::optional<DecisionRecord> record;
};
LocalRecall look_up_locally(Ledger& ledger, const Schema& schema, const Json& state, std::string_view model);
// Then the answer recall_cached gives for it: a local hit answered without
// counting it, for the caller to record (`found.record` must be there) ...
DecideOutcome uncounted_local_hit(LocalRecall found);
// ... or everything recall_cached does after its own look: the hit counted,
// or on a local miss the shared tier asked and a hit or miss counted.
DecideOutcome finish_recall(Ledger& ledger, const Schema& schema, std::string_view model, LocalRecall found,
                            SharedTier* shared = nullptr);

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

// Asks the backend the settings select once. A failure is
// "<backend> backend: <description>"; the local one adds a hint line.
std::expected<BackendReply, std::string> ask_backend(const Schema& schema, const Json& state,
                                                     const BackendSettings& backend);

// The smallest numeric "confidence" among the answer objects; nothing when
// the answers are not an object or carry none.
std::optional<double> overall_confidence(const Json& answers);

// A new record for answers to (model, schema, state), as every road that
// stores a fresh decision builds it: fingerprint and preview of the state,
// overall confidence, created now, no hits.
DecisionRecord fresh_record(std::string_view model, const Schema& schema, const Json& state, Json answers,
                            std::string source);

}  // namespace orvex
