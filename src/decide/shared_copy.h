// Where the shared tier meets the local ledger: a shared hit becomes a local
// record received from elsewhere (as add and use store theirs), and a new
// decision is offered to the tier and, should another machine's answer have
// got there first, replaced by it locally. Used by the decide and recall
// operations; everything the tier cannot do is a miss (see tier.h).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "schema/schema.h"
#include "shared/tier.h"
#include "store/ledger.h"
#include "store/record.h"

namespace orvex {

// The peer's record as this ledger receives it: its answers, confidence and
// source, under the request's fingerprint, model and schema; created now, no
// hits, no preview.
DecisionRecord received_shared_record(const DecisionRecord& peer, std::string_view model, const Schema& schema);

// On a shared hit for `fingerprint`: registers the schema document (unless the
// ledger holds it already), stores the received record, counts the hit in the
// ledger and in the data directory's shared-hit count, and returns the record
// as stored before the hit was counted. Nothing on a miss; the ledger is then
// untouched. With `usable`, a record it refuses (the tier's own, as fetched)
// is a miss too.
std::optional<DecisionRecord> take_shared_hit(SharedTier& tier, Ledger& ledger, const Schema& schema,
                                              std::string_view model, std::string_view fingerprint,
                                              const std::function<bool(const DecisionRecord&)>& usable = {});

// The same for a decision the tier already gave (`peer`, under `fingerprint`).
DecisionRecord keep_shared_hit(Ledger& ledger, const Schema& schema, std::string_view model,
                               std::string_view fingerprint, const DecisionRecord& peer);

// Registers the schema document unless the ledger holds it already (a shared
// hit on every request must not append a schema line each time).
void register_shared_schema(Ledger& ledger, const Schema& schema);

// Offers `record`, just stored in the ledger, and the schema document to the
// tier. When another machine's answer was written first, stores that one in
// the ledger in place of ours and returns it; nothing otherwise.
std::optional<DecisionRecord> share_new_decision(SharedTier& tier, Ledger& ledger, const Schema& schema,
                                                 const DecisionRecord& record);

}  // namespace orvex
