#include "hub/write_groups.h"

#include <algorithm>
#include <iterator>

namespace orvex::hub {

StoreResult<WriteOutcome> WriteGroups::submit(Store& store, GroupWrite write) {
  Pending mine{std::move(write), std::nullopt, {}};
  std::unique_lock lock(mutex_);
  queue_.push_back(&mine);
  for (;;) {
    if (mine.result) return std::move(*mine.result);
    if (leading_) {
      // Woken when this write's group has committed, or when this write is
      // the first in line and the group before has committed.
      mine.wake.wait(lock);
      continue;
    }
    // No group is being committed: this request commits the waiting ones.
    leading_ = true;
    const std::size_t count = std::min(queue_.size(), kMaxGroup);
    std::vector<Pending*> group(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    lock.unlock();
    auto results = commit(store, group);
    lock.lock();
    leading_ = false;
    // Each waiter is woken by name, not all at once: with many requests in
    // line, waking every one of them on every commit costs more than the
    // commit. A woken waiter leaves its Pending only after taking the mutex,
    // which is held here until the last notification.
    for (std::size_t i = 0; i < group.size(); ++i) {
      group[i]->result = std::move(results[i]);
      if (group[i] != &mine) group[i]->wake.notify_one();
    }
    if (!queue_.empty()) queue_.front()->wake.notify_one();  // the next group's leader
  }
}

std::vector<StoreResult<WriteOutcome>> WriteGroups::commit(Store& store, const std::vector<Pending*>& group) {
  std::vector<GroupWrite> writes;
  for (const Pending* pending : group) writes.push_back(pending->write);
  auto outcomes = store.write_group(writes);
  std::vector<StoreResult<WriteOutcome>> results;
  if (outcomes && outcomes->size() == group.size()) {
    for (auto& outcome : *outcomes) results.emplace_back(std::move(outcome));
  } else if (group.size() == 1) {
    results.emplace_back(std::unexpected(outcomes ? StoreError("a write group lost its outcome", StoreError::Kind::fault)
                                                  : outcomes.error()));
  } else {
    for (const Pending* pending : group) {
      auto alone = store.write_group({pending->write});
      if (alone && alone->size() == 1) results.emplace_back(std::move(alone->front()));
      else results.emplace_back(std::unexpected(alone ? StoreError("a write lost its outcome", StoreError::Kind::fault)
                                                      : alone.error()));
    }
  }
  return results;
}

std::size_t WriteGroups::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace orvex::hub
