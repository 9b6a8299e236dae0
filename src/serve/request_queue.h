// The hand-over between the HTTP library's worker threads and the one
// serving loop: workers submit complete requests and wait for their answers;
// the loop takes every job waiting at once, in arrival order, so that it can
// answer them together. Private to the serve module.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "serve/routes.h"

namespace orvex {

class RequestQueue {
 public:
  struct Job {
    ApiRequest request;
    std::promise<ApiReply> reply;
    std::chrono::steady_clock::time_point received{};  // when it was queued
  };

  // Worker side: queues the request and blocks until the loop has answered it.
  // After close(), answers 503 at once instead.
  ApiReply submit(ApiRequest request);

  // Loop side: every waiting job, oldest first, blocking while there is none;
  // none once the queue is closed.
  std::deque<Job> take_all();
  // The same, waiting at most `patience`: `timed_out` tells an empty wait
  // from a closed queue.
  std::deque<Job> take_all_within(std::chrono::milliseconds patience, bool& timed_out);

  // No more jobs will be taken; queued and later submitters get 503.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

}  // namespace orvex
