/*
 * Fulfils reply promises on one background thread: deliver() appends under the mutex, and run()
 * swaps the whole list out and sets the values with the lock released, so waking a worker does not
 * hold up deliver().
 */
#include "serve/reply_courier.h"

namespace orvex {

ReplyCourier::ReplyCourier() : thread_([this] { run(); }) {}

ReplyCourier::~ReplyCourier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void ReplyCourier::deliver(std::promise<ApiReply> to, ApiReply reply) {
  {
    std::lock_guard lock(mutex_);
    parcels_.emplace_back(std::move(to), std::move(reply));
  }
  ready_.notify_one();
}

void ReplyCourier::run() {
  std::vector<Parcel> taken;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !parcels_.empty(); });
      if (parcels_.empty()) return;  // stopping, and everything delivered
      taken.swap(parcels_);
    }
    for (auto& [to, reply] : taken) to.set_value(std::move(reply));
    // Cleared but not freed, so the next swap hands its capacity back for reuse.
    taken.clear();
  }
}

}  // namespace orvex
