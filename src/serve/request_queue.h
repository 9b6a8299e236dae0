// The hand-over between the connection threads and the one serving loop:
// connections submit complete requests and wait for their answers; model
// calls hand back what they brought. The loop takes everything waiting at
// once, in arrival order, so that it can answer it together. Private to the
// serve module.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "serve/api_types.h"

namespace orvex {

struct ApiContext;

class RequestQueue {
 public:
  struct Job {
    ApiRequest request;
    std::promise<ApiReply> reply;
    std::chrono::steady_clock::time_point received{};  // when it was queued
  };

  // A model call that returned: the key it ran under and what the loop does
  // with its result, on its own thread with the ledger (the reply for the
  // request that started it).
  struct CallDone {
    std::string key;
    std::function<ApiReply(ApiContext&)> finish;
  };

  // What the loop takes in one go.
  struct Work {
    std::deque<Job> jobs;
    std::vector<CallDone> calls;
    bool empty() const { return jobs.empty() && calls.empty(); }
  };

  // Connection side: queues the request and blocks until the loop has
  // answered it. After close(), answers 503 at once instead.
  ApiReply submit(ApiRequest request);

  // Call side: a call was started (it keeps the loop alive after close()
  // until it is back), and a started call's result.
  void call_started();
  void call_returned(CallDone done);

  // Loop side: everything waiting, oldest first, blocking while there is
  // nothing; nothing once the queue is closed and every call is back.
  Work take_all();
  // The same, waiting at most `patience`: `timed_out` tells an empty wait
  // from a closed queue with no call out.
  Work take_all_within(std::chrono::milliseconds patience, bool& timed_out);

  // No more requests will be taken; queued and later submitters get 503.
  // Calls already started still come back.
  void close();

 private:
  bool ready() const { return !jobs_.empty() || !calls_.empty() || (closed_ && calls_out_ == 0); }
  Work take_locked();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::vector<CallDone> calls_;
  std::size_t calls_out_ = 0;  // started and not yet handed back
  bool closed_ = false;
};

}  // namespace orvex
