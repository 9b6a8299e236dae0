/*
 * Turns records from the shared tier into local ledger records. Both a fetched hit and a winning
 * offer are rebuilt by received_shared_record before being stored, but only the hit path registers
 * the schema and counts a hit.
 */
#include "decide/shared_copy.h"

#include "shared/hit_count.h"
#include "store/received_record.h"

namespace orvex {
namespace {

}  // namespace

void register_shared_schema(Ledger& ledger, const Schema& schema) {
  const auto& held = ledger.schemas();
  const auto found = held.find(schema_key(schema));
  // A key held with a different document is put again; only an identical one is skipped.
  if (found == held.end() || found->second != schema.document) ledger.put_schema(schema.document);
}

DecisionRecord received_shared_record(const DecisionRecord& peer, std::string_view model, const Schema& schema) {
  Json entry = Json::object();
  entry["answers"] = peer.answers;
  // Without a confidence the key is left out altogether, not set to null.
  if (peer.confidence) entry["confidence"] = *peer.confidence;
  entry["source"] = peer.source;
  return received_record(entry, peer.fingerprint, std::string(model), schema, "shared");
}

std::optional<DecisionRecord> take_shared_hit(SharedTier& tier, Ledger& ledger, const Schema& schema,
                                              std::string_view model, std::string_view fingerprint,
                                              const std::function<bool(const DecisionRecord&)>& usable) {
  auto peer = tier.fetch(schema.document, fingerprint);
  // An empty `usable` accepts every record; calling it unchecked would throw
  // std::bad_function_call.
  if (!peer || (usable && !usable(*peer))) return std::nullopt;
  return keep_shared_hit(ledger, schema, model, fingerprint, *peer);
}

DecisionRecord keep_shared_hit(Ledger& ledger, const Schema& schema, std::string_view model,
                               std::string_view fingerprint, const DecisionRecord& peer) {
  DecisionRecord record = received_shared_record(peer, model, schema);
  register_shared_schema(ledger, schema);
  ledger.put(record);
  // The record was stored under peer.fingerprint, so `fingerprint` must equal it for the hit to
  // count towards that record.
  ledger.record_hit(fingerprint);
  count_shared_hit(ledger.path().parent_path());
  return record;
}

std::optional<DecisionRecord> share_new_decision(SharedTier& tier, Ledger& ledger, const Schema& schema,
                                                 const DecisionRecord& record) {
  auto winner = tier.offer(schema.document, record);
  if (!winner) return std::nullopt;
  // The model comes from our own record, the fingerprint from the winner's.
  DecisionRecord kept = received_shared_record(*winner, record.model, schema);
  ledger.put(kept);
  return kept;
}

}  // namespace orvex
