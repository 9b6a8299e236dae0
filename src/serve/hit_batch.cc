#include "serve/hit_batch.h"

namespace orvex {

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
  bool appended = true;
  try {
    ledger_.record_hits(fingerprints_);
  } catch (...) {
    appended = false;
  }
  fingerprints_.clear();
  for (auto& [job, reply] : waiting_) hand_out_(job, appended ? std::move(reply) : error_reply(500, "internal error"));
  waiting_.clear();
}

}  // namespace orvex
