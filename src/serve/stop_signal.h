// A long-running program's orderly stop on SIGTERM or SIGINT: the signals are
// taken by a thread of their own (sigwait), never by a handler, so what runs
// on them may do anything (stop a server, take a lock, write a file).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace orvex {

class StopOnSignal {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
  // it starts from now on: construct it before any other thread is started.
  // `stop` runs on the signal thread at the first of them.
  explicit StopOnSignal(std::function<void()> stop);
  // Puts the mask back as it was; `stop` does not run after this.
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  // Whether a signal came (and `stop` ran).
  bool signalled() const { return signalled_.load(); }

 private:
  std::function<void()> stop_;
  std::atomic<bool> signalled_{false};
  std::atomic<bool> done_{false};
  std::thread waiter_;
};

}  // namespace orvex
