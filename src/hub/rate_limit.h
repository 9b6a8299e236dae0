// Key minting per peer address: a burst, then a few a minute. Kept in memory
// only (a limit the hub may forget on restart).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace orvex::hub {

class MintLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  MintLimiter(double burst = 10, double per_minute = 3) : burst_(burst), per_minute_(per_minute) {}

  // Takes one mint for the peer; false when its allowance is used up.
  bool allow(const std::string& peer, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  double burst_;
  double per_minute_;
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;  // guarded by mutex_
};

}  // namespace orvex::hub
