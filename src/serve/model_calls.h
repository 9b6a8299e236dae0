// The model calls of the server: each runs on a thread of its own, never on
// the serving loop's, at most `limit` at once (the rest wait their turn), and
// at most one per key (a decision's fingerprint) at a time: requests for a key
// whose call is out wait for it and are answered again once it is back, as if
// they had just arrived, which makes them hits when the call stored its
// decision and starts one new call when it failed. What a call brings is
// handed back through the request queue, so that the ledger is changed on the
// loop's thread only. Private to the serve module.
//
// Threads: start, wait, in_flight and settle are called on the loop's thread;
// the call threads only run calls and hand back their results.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "serve/request_queue.h"

namespace orvex {

class ModelCalls {
 public:
  // What runs on a call thread: the call itself, which must not touch the
  // ledger, returning what the loop then does with the result.
  using Finish = std::function<ApiReply(ApiContext&)>;
  using Call = std::function<Finish()>;

  ModelCalls(RequestQueue& queue, std::size_t limit);
  // Waits for the calls running to return (their results are then dropped:
  // the loop settles every call before it ends).
  ~ModelCalls();
  ModelCalls(const ModelCalls&) = delete;
  ModelCalls& operator=(const ModelCalls&) = delete;

  bool in_flight(const std::string& key) const { return calls_.contains(key); }

  // `starter` is answered by what `call` brings; no call may be out for `key`.
  void start(const std::string& key, RequestQueue::Job starter, Call call);
  // `job` waits for the call out for `key`.
  void wait(const std::string& key, RequestQueue::Job job);

  // A returned call: runs its finish, hands the starter its reply through
  // `hand_out`, and gives back the jobs that waited for it, in arrival order,
  // to be answered again.
  std::vector<RequestQueue::Job> settle(RequestQueue::CallDone done, ApiContext& context,
                                        const std::function<void(RequestQueue::Job&, ApiReply)>& hand_out);

  // Calls out (running or waiting for a thread).
  std::size_t out() const { return calls_.size(); }

 private:
  struct Out {
    RequestQueue::Job starter;
    std::vector<RequestQueue::Job> waiting;
  };
  void run();

  RequestQueue& queue_;
  const std::size_t limit_;
  std::unordered_map<std::string, Out> calls_;  // loop's thread only

  // The call threads: started as calls need them, up to the limit.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::string, Call>> to_run_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvex
