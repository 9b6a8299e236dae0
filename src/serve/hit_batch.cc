#include "serve/hit_batch.h"

namespace orvex {

ApiReply hit_not_recorded(const Kept& kept) { return error_reply(503, "hit not recorded: " + kept.what()); }

void HitBatch::defer(std::string fingerprint) {
  fingerprints_.push_back(std::move(fingerprint));
  current_deferred_ = true;
}

void HitBatch::hand_out_or_hold(RequestQueue::Job job, ApiReply reply) {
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
    const Kept kept = ledger_.record_hits(fingerprints_);
    if (!kept.written) refusal = hit_not_recorded(kept);
  } catch (...) {
    refusal = error_reply(500, "internal error");
  }
  fingerprints_.clear();
  for (auto& [job, reply] : waiting_) hand_out_(job, refusal ? *refusal : std::move(reply));
  waiting_.clear();
}

}  // namespace orvex
