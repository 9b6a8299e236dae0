// Schema, decision and listing writes that arrive together are committed
// together: one transaction and one sync for the group, on the connection of
// whichever request leads it, and each request answered only after the
// commit that holds its write. Money never passes here: each charge and
// deposit keeps a transaction of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "hub/store.h"

namespace orvex::hub {

class WriteGroups {
 public:
  // Writes it with the others waiting now, in order of arrival; returns once
  // committed. When the group fails, each of its writes is tried alone, so a
  // write is never refused for another's fault.
  StoreResult<WriteOutcome> submit(Store& store, GroupWrite write);

  // Writes waiting for the group being committed (for tests).
  std::size_t waiting() const;

  // The most writes one transaction takes.
  static constexpr std::size_t kMaxGroup = 512;

 private:
  struct Pending {
    GroupWrite write;
    std::optional<StoreResult<WriteOutcome>> result;  // guarded by mutex_
    std::condition_variable wake;                     // notified under mutex_
  };
  // The outcome of each write of the group, in its order.
  std::vector<StoreResult<WriteOutcome>> commit(Store& store, const std::vector<Pending*>& group);

  mutable std::mutex mutex_;
  std::vector<Pending*> queue_;  // guarded by mutex_
  bool leading_ = false;         // guarded by mutex_: a group is being committed
};

}  // namespace orvex::hub
