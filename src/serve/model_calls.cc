#include "serve/model_calls.h"

namespace orvex {

ModelCalls::ModelCalls(RequestQueue& queue, std::size_t limit) : queue_(queue), limit_(limit == 0 ? 1 : limit) {}

ModelCalls::~ModelCalls() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ModelCalls::start(const std::string& key, RequestQueue::Job starter, Call call) {
  calls_.emplace(key, Out{std::move(starter), {}});
  queue_.call_started();
  {
    std::lock_guard lock(mutex_);
    to_run_.emplace_back(key, std::move(call));
    // A thread of its own while there are fewer than the limit; past it the
    // call waits for one to be free.
    if (idle_ < to_run_.size() && threads_.size() < limit_) threads_.emplace_back([this] { run(); });
  }
  ready_.notify_one();
}

void ModelCalls::wait(const std::string& key, RequestQueue::Job job) {
  calls_.at(key).waiting.push_back(std::move(job));
}

std::vector<RequestQueue::Job> ModelCalls::settle(RequestQueue::CallDone done, ApiContext& context,
                                                  const std::function<void(RequestQueue::Job&, ApiReply)>& hand_out) {
  auto found = calls_.find(done.key);
  Out out = std::move(found->second);
  calls_.erase(found);
  ApiReply reply;
  try {
    reply = done.finish(context);
  } catch (...) {
    // A fault in one decision must not take the server down with it.
    reply = error_reply(500, "internal error");
  }
  hand_out(out.starter, std::move(reply));
  return std::move(out.waiting);
}

void ModelCalls::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !to_run_.empty(); });
    --idle_;
    if (to_run_.empty()) return;  // stopping, and nothing left to run
    auto [key, call] = std::move(to_run_.front());
    to_run_.pop_front();
    lock.unlock();
    Finish finish;
    try {
      finish = call();
    } catch (...) {
      finish = [](ApiContext&) { return error_reply(500, "internal error"); };
    }
    queue_.call_returned(RequestQueue::CallDone{std::move(key), std::move(finish)});
    lock.lock();
  }
}

}  // namespace orvex
