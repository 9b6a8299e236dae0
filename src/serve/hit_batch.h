// The recall hits of one batch of requests the serving loop answers together,
// with their hit lines not yet in the ledger. Every such reply waits here
// until flush() has appended the lines of all of them in one change; only
// then are the replies handed out, so no client is told of a hit the log
// does not hold. Private to the serve module; used on the loop's thread only.
#pragma once

#include <functional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "serve/request_queue.h"
#include "serve/routes.h"
#include "schema/schema.h"
#include "store/ledger.h"
#include "store/record.h"

namespace orvex {

// The answer in place of a hit whose line did not reach ledger.log.
ApiReply hit_not_recorded(const Kept& kept);

class HitBatch {
 public:
  // Gives a job its reply (and does whatever goes with answering it).
  using HandOut = std::function<void(RequestQueue::Job&, ApiReply)>;

  HitBatch(Ledger& ledger, HandOut hand_out) : ledger_(ledger), hand_out_(std::move(hand_out)) {}
  HitBatch(const HitBatch&) = delete;
  HitBatch& operator=(const HitBatch&) = delete;

  // While a request is answered: a hit on this fingerprint, to be counted and
  // appended by the next flush().
  void defer(std::string fingerprint);

  // While a request is answered: a record the shared tier gave, stored by
  // the next flush() (its schema registered first) before the hit lines, and
  // counted as a shared hit. Its hit is deferred with defer().
  void defer_received(DecisionRecord record, const Schema& schema);
  // The record a deferred copy holds for the fingerprint, if any: for the
  // ledger's look of a later request of the same batch.
  const DecisionRecord* received(std::string_view fingerprint) const;

  // Once a request is answered: its reply goes out now, or, when answering it
  // deferred a hit, waits with its job for the next flush().
  void hand_out_or_hold(RequestQueue::Job job, ApiReply reply);

  // Appends the deferred hits in one change, then hands out the replies that
  // waited for them, in the order they were answered. When their lines did
  // not reach ledger.log (a full disk, an unwritable file: the ledger keeps
  // them in memory for later) those replies become 503s, and 500s were the
  // append to fail with an exception: none claims a hit the log does not hold.
  void flush();

  // Whether nothing waits for a flush.
  bool empty() const { return waiting_.empty() && fingerprints_.empty() && received_.empty(); }

 private:
  Ledger& ledger_;
  HandOut hand_out_;
  std::vector<std::string> fingerprints_;
  std::vector<std::pair<DecisionRecord, Schema>> received_;
  std::vector<std::pair<RequestQueue::Job, ApiReply>> waiting_;
  // Whether the request being answered deferred its hit.
  bool current_deferred_ = false;
};

}  // namespace orvex
