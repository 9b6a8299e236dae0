// Hands the serving loop's replies to the workers waiting for them, on a
// thread of its own. Waking a waiting worker is a system call that took the
// loop a sixth of its time per cached answer, and the loop does every
// request's ledger work one after another: what it hands on here it no
// longer pays for. Private to the serve module.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "serve/routes.h"

namespace orvex {

class ReplyCourier {
 public:
  ReplyCourier();
  // Delivers everything given so far, then stops the thread.
  ~ReplyCourier();
  ReplyCourier(const ReplyCourier&) = delete;
  ReplyCourier& operator=(const ReplyCourier&) = delete;

  // Queues the reply for delivery, in the order given; wakes the thread only
  // when it waits for work.
  void deliver(std::promise<ApiReply> to, ApiReply reply);

 private:
  using Parcel = std::pair<std::promise<ApiReply>, ApiReply>;
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Parcel> parcels_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above is set up
};

}  // namespace orvex
