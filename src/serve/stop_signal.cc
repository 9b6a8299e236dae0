#include "serve/stop_signal.h"

#include <pthread.h>
#include <signal.h>

namespace orvex {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

StopOnSignal::StopOnSignal(std::function<void()> stop) : stop_(std::move(stop)) {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::thread([this, set] {
    int which = 0;
    while (sigwait(&set, &which) != 0) {
    }
    if (done_.load()) return;  // woken by the destructor
    signalled_.store(true);
    stop_();
  });
}

StopOnSignal::~StopOnSignal() {
  done_.store(true);
  // Wakes the waiter if no signal came (a signal sent to that thread alone).
  if (!signalled_.load()) pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace orvex
