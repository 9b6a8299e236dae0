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

struct DecideOutcome {
  std::optional<double> confidence;
  std::string fingerprint;
  std::string source;
  Json answers;
  bool cached = false;
};

struct BackendReply {
  std::string source;
  Json answers;
};

// Answers from the ledger, or asks the backend ORVEX_BACKEND selects and stores
// the new decision. The miss and schema lines are written before the backend
// is asked, so they stay when it fails; the error is the backend's message.
// With a shared tier, a local miss is looked up there before the backend is
// asked, and a new decision is offered to it (see shared/local_copy.h).
std::expected<DecideOutcome, std::string> decide_cached(Ledger& ledger, const Schema& schema, const Json& state,
                                                        std::string_view model, SharedTier* shared = nullptr);

// The recall operation: the ledger's record for (model, schema, state), then
// the shared tier's; counts the hit, or the miss when both miss. The record is
// as it was before the hit was counted.
struct RecallOutcome {
  std::string fingerprint;
  std::optional<DecisionRecord> record;
};
RecallOutcome recall_cached(Ledger& ledger, const Schema& schema, const Json& state, std::string_view model,
                            SharedTier* shared = nullptr);

// Asks the backend ORVEX_BACKEND selects ("mock", "zarn", anything else the
// local one) once, reading every variable at the call. A failure is
// "<backend> backend: <description>"; the local one adds a hint line.
std::expected<BackendReply, std::string> ask_backend(const Schema& schema, const Json& state);

// The smallest numeric "confidence" among the answer objects; nothing when
// the answers are not an object or carry none.
std::optional<double> overall_confidence(const Json& answers);

// A new record for answers to (model, schema, state), as every road that
// stores a fresh decision builds it: fingerprint and preview of the state,
// overall confidence, created now, no hits.
DecisionRecord fresh_record(std::string_view model, const Schema& schema, const Json& state, Json answers,
                            std::string source);

// Default URL of the hosted model API; ORVEX_ZARN_URL replaces it.
inline constexpr std::string_view kDefaultZarnUrl = "https://api.zarn.example/v1/mainvane";

}  // namespace orvex
