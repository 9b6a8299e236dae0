/*
 * Passes requests and finished model calls to one consumer under a single mutex. submit() parks
 * its thread on a future, the take functions swap both lists out whole, and close() turns requests
 * away while results of started calls are still accepted.
 */
#include "serve/request_queue.h"

namespace orvex {

ApiReply RequestQueue::submit(ApiRequest request) {
  std::future<ApiReply> answer;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return error_reply(503, "server stopping");
    Job job{std::move(request), {}, std::chrono::steady_clock::now()};
    answer = job.reply.get_future();
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return answer.get();
}

void RequestQueue::call_started() {
  std::lock_guard lock(mutex_);
  ++calls_out_;
}

void RequestQueue::call_returned(CallDone done) {
  {
    std::lock_guard lock(mutex_);
    // Count and result change under one lock; otherwise a closed queue could look finished with
    // this result still to come.
    --calls_out_;
    calls_.push_back(std::move(done));
  }
  ready_.notify_one();
}

RequestQueue::Work RequestQueue::take_locked() {
  Work taken;
  taken.jobs.swap(jobs_);
  taken.calls.swap(calls_);
  return taken;
}

RequestQueue::Work RequestQueue::take_all() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return ready(); });
  return take_locked();
}

RequestQueue::Work RequestQueue::take_all_within(std::chrono::milliseconds patience, bool& timed_out) {
  std::unique_lock lock(mutex_);
  // wait_for returns false only if nothing was ready at the deadline.
  timed_out = !ready_.wait_for(lock, patience, [this] { return ready(); });
  return take_locked();
}

void RequestQueue::close() {
  std::deque<Job> abandoned;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    abandoned.swap(jobs_);
  }
  for (Job& job : abandoned) job.reply.set_value(error_reply(503, "server stopping"));
  ready_.notify_all();
}

}  // namespace orvex
