// SIGTERM and SIGINT for the server: blocked in every thread started after
// this is made, and waited for by one thread, so that a stop request ends the
// server in order (see serve()) instead of the process wherever it is.
// Private to the serve module.
#pragma once

#include <csignal>

namespace orvex {

class StopSignals {
 public:
  StopSignals();
  // Restores the signal mask of the thread that made it.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until SIGTERM or SIGINT arrives (its number) or release() is
  // called (0).
  int wait() const;
  // Whether a stop signal arrived.
  bool received() const;
  // Ends a wait() that is still waiting, and every later one.
  void release() const;

 private:
  sigset_t previous_{};
};

}  // namespace orvex
