/*
 * Keeps per-account counts in memory and moves them to the store in batches. Where both locks are
 * needed, the gate is taken before the mutex, and the mutex is never held during a store call, so
 * counting goes on while a flush writes.
 */
#include "hub/usage_tally.h"

namespace orvex::hub {

void UsageTally::count(const std::string& account, bool hit) {
  std::lock_guard lock(mutex_);
  Usage& usage = pending_[account];
  ++usage.recalls;
  ++(hit ? usage.hits : usage.misses);
}

Usage UsageTally::pending(const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(account);
  return found == pending_.end() ? Usage{} : found->second;
}

StoreResult<Usage> UsageTally::total(const std::string& account,
                                     const std::function<StoreResult<Usage>()>& read_store) const {
  std::shared_lock gate(flush_gate_);
  auto stored = read_store();
  if (!stored) return stored;
  // Still under the shared gate, so no flush can move counts between the two reads and have them
  // added twice or missed.
  const Usage counted = pending(account);
  stored->recalls += counted.recalls;
  stored->hits += counted.hits;
  stored->misses += counted.misses;
  return stored;
}

StoreResult<void> UsageTally::flush(Store& store) {
  std::unique_lock gate(flush_gate_);
  std::map<std::string, Usage> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(pending_);
  }
  if (taken.empty()) return {};
  auto written = store.add_usage(taken);
  if (!written) {
    std::lock_guard lock(mutex_);
    for (const auto& [account, usage] : taken) {
      // Adds instead of swapping back, since count() may have filled this entry during the write.
      Usage& back = pending_[account];
      back.recalls += usage.recalls;
      back.hits += usage.hits;
      back.misses += usage.misses;
    }
  }
  return written;
}

}  // namespace orvex::hub
