// Free hits and misses counted in memory and written to the store in one
// transaction every fraction of a second, so that a free recall only reads.
// Paid hits never pass here: they are counted with their charge. A hub killed
// outright loses the counts of its last interval, never money.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "hub/store.h"

namespace orvex::hub {

class UsageTally {
 public:
  void count(const std::string& account, bool hit);
  // What this process counted for the account and has not written yet.
  Usage pending(const std::string& account) const;
  // Writes every pending count; on failure they stay pending for the next try.
  StoreResult<void> flush(Store& store);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Usage> pending_;  // guarded by mutex_
};

}  // namespace orvex::hub
