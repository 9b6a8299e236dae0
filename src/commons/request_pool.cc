/*
 * Runs a list of requests on worker threads, each with a session of its own. The workers share a
 * counter that hands out calls, a stop flag, and an outcome guarded by a mutex.
 */
#include "commons/request_pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace orvex {

RequestPool::RequestPool(std::size_t connections) {
  // A count of 0 still makes one session, since send takes the front one unchecked.
  for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
    sessions_.push_back(std::make_unique<HttpSession>());
  }
}

RequestPool::~RequestPool() = default;

std::expected<HostedReply, std::string> RequestPool::send(const HostedConfig& config, const HostedCall& call,
                                                          std::uint16_t* failed_status) {
  return hosted_request(config, call.method, call.path, call.body,
                        {.session = sessions_.front().get(), .failed_status = failed_status});
}

PoolOutcome RequestPool::send_all(const HostedConfig& config, const std::vector<HostedCall>& calls,
                                  const std::function<void()>& on_acknowledged) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  PoolOutcome outcome;
  std::optional<std::size_t> failed_at;  // guarded by mutex

  const auto work = [&](HttpSession& session) {
    while (!stopped.load()) {
      const std::size_t index = next.fetch_add(1);
      if (index >= calls.size()) return;
      const HostedCall& call = calls[index];
      auto reply = hosted_request(config, call.method, call.path, call.body, {.session = &session});
      // Taken after the reply has come, so requests overlap while the counting and on_acknowledged
      // do not.
      std::lock_guard lock(mutex);
      if (reply) {
        ++outcome.acknowledged;
        if (on_acknowledged) on_acknowledged();
        continue;
      }
      // Calls are started in order, so every call before this one has been
      // started too: the earliest failure is the one to report.
      if (!failed_at || index < *failed_at) {
        // If call 5 fails first and call 3 after it, failed_at goes from 5 to 3 and the error is
        // replaced.
        failed_at = index;
        outcome.error = std::move(reply.error());
      }
      stopped.store(true);
    }
  };

  // Three calls on eight sessions start three threads; a single call runs on the calling thread.
  const std::size_t workers = std::min(sessions_.size(), calls.size());
  if (workers <= 1) {
    if (workers == 1) work(*sessions_.front());
    return outcome;
  }
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(work, std::ref(*sessions_[i]));
  // The workers write to outcome by reference, so they must end before it is returned.
  threads.clear();  // joins them
  return outcome;
}

}  // namespace orvex
