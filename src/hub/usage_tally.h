// Free hits and misses counted in memory and written to the store in one
// transaction every fraction of a second, so that a free recall only reads.
// Paid hits never pass here: they are counted with their charge. A hub killed
// outright loses the counts of its last interval, never money.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "hub/store.h"

namespace orvex::hub {

class UsageTally {
 public:
  void count(const std::string& account, bool hit);
  // What this process counted for the account and has not written yet.
  Usage pending(const std::string& account) const;
  // The account's usage as the store holds it (`read_store`) plus what is
  // pending, never short of what was counted: a read waits while a flush
  // writes, since until its commit the counts it took could be in neither.
  StoreResult<Usage> total(const std::string& account, const std::function<StoreResult<Usage>()>& read_store) const;
  // Writes every pending count; on failure they stay pending for the next try.
  StoreResult<void> flush(Store& store);

 private:
  // Held exclusively by a flush from taking the counts until they are
  // written (or put back), shared by reads of the total.
  mutable std::shared_mutex flush_gate_;
  mutable std::mutex mutex_;
  std::map<std::string, Usage> pending_;  // guarded by mutex_
};

}  // namespace orvex::hub
