#include "serve/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <ctime>

#include <atomic>

namespace orvex {
namespace {

// SIGUSR2 is the server's own: release() sends it to end the wait.
sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR2);
  return set;
}

std::atomic<bool> stop_received{false};
std::atomic<bool> released{false};

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignals::~StopSignals() {
  // A release that came after the wait had ended, or a second stop request
  // while the server was stopping, is still pending: taken here, it cannot
  // end the process once the mask is restored.
  const sigset_t set = stop_set();
  const timespec now{0, 0};
  while (sigtimedwait(&set, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int StopSignals::wait() const {
  if (released) return 0;
  const sigset_t set = stop_set();
  int signal = 0;
  if (sigwait(&set, &signal) != 0 || signal == SIGUSR2) return 0;
  stop_received = true;
  return signal;
}

bool StopSignals::received() const { return stop_received; }

void StopSignals::release() const {
  released = true;
  ::kill(::getpid(), SIGUSR2);
}

}  // namespace orvex
