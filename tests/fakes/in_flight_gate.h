// A scripted reply for requests that must be in flight together: each request
// is held until `goal` of them wait at once, then answered 200 {}. A client
// sending one request at a time never gets there; the wait gives up after a
// while, so such a client fails its test rather than hanging it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "fakes/fake_http.h"

namespace orvex::testkit {

class InFlightGate {
 public:
  explicit InFlightGate(int goal) : goal_(goal) {}

  // The handler to give FakeHttpServer::reply_with; the gate must outlive the
  // requests it answers.
  std::function<ScriptedReply(const RecordedRequest&)> handler() {
    return [this](const RecordedRequest&) {
      std::unique_lock lock(mutex_);
      most_ = std::max(most_, ++in_flight_);
      changed_.notify_all();
      if (!gave_up_ && !changed_.wait_for(lock, std::chrono::seconds(20), [&] { return most_ >= goal_; })) {
        gave_up_ = true;
      }
      --in_flight_;
      return ScriptedReply{200, "{}"};
    };
  }

  // The most requests that were in flight at once.
  int most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  // Whether a request waited in vain for the goal.
  bool gave_up() const {
    std::lock_guard lock(mutex_);
    return gave_up_;
  }

 private:
  const int goal_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int in_flight_ = 0;
  int most_ = 0;
  bool gave_up_ = false;
};

}  // namespace orvex::testkit
