/*
 * Gathers the hits and shared records of a batch in memory and writes them to the ledger together.
 * Replies that depend on those writes are held back, and one failure turns all of them into the
 * same refusal.
 */
#include "serve/hit_batch.h"

#include "decide/shared_copy.h"
#include "shared/hit_count.h"

namespace orvex {

ApiReply hit_not_recorded(const Kept& kept) { return error_reply(503, "hit not recorded: " + kept.what()); }

void HitBatch::defer(std::string fingerprint) {
  fingerprints_.push_back(std::move(fingerprint));
  current_deferred_ = true;
}

void HitBatch::defer_received(DecisionRecord record, const Schema& schema) {
  received_.emplace_back(std::move(record), schema);
}

const DecisionRecord* HitBatch::received(std::string_view fingerprint) const {
  for (const auto& [record, schema] : received_) {
    // The pointer holds only until the next defer_received(), which may move the vector's
    // elements, or flush().
    if (record.fingerprint == fingerprint) return &record;
  }
  return nullptr;
}

void HitBatch::hand_out_or_hold(RequestQueue::Job job, ApiReply reply) {
  // Reading the flag also resets it, so the next request starts without a deferred hit.
  if (std::exchange(current_deferred_, false)) {
    waiting_.emplace_back(std::move(job), std::move(reply));
  } else {
    hand_out_(job, std::move(reply));
  }
}

void HitBatch::flush() {
  if (empty()) return;
  std::optional<ApiReply> refusal;
  try {
    if (!received_.empty()) {
      // The shared tier's records, each schema registered once, then all of
      // them in one change before the hits on them.
      std::vector<DecisionRecord> records;
      for (auto& [record, schema] : received_) {
        bool seen = false;
        // With schema ids A, B, A, only the first two records register a schema.
        for (const DecisionRecord& earlier : records) seen = seen || earlier.schema_id == record.schema_id;
        if (!seen) register_shared_schema(ledger_, schema);
        records.push_back(std::move(record));
      }
      // Counted now because put_all() is given the vector by move.
      const std::uint64_t taken = records.size();
      if (const Kept kept = ledger_.put_all(std::move(records)); !kept.written) refusal = hit_not_recorded(kept);
      count_shared_hits(ledger_.path().parent_path(), taken);
    }
    const Kept kept = ledger_.record_hits(fingerprints_);
    if (!kept.written) refusal = hit_not_recorded(kept);
  } catch (...) {
    refusal = error_reply(500, "internal error");
  }
  fingerprints_.clear();
  received_.clear();
  // The refusal is copied since several jobs may need it. hand_out_ must not add to waiting_
  // during this loop.
  for (auto& [job, reply] : waiting_) hand_out_(job, refusal ? *refusal : std::move(reply));
  waiting_.clear();
}

}  // namespace orvex
