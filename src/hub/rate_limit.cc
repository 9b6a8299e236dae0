/*
 * Keeps a token bucket for each peer, refilled from the elapsed time when that peer asks, all
 * under one mutex.
 */
#include "hub/rate_limit.h"

#include <algorithm>

namespace orvex::hub {

bool MintLimiter::allow(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Full buckets carry no information: drop them so the map stays small.
  if (buckets_.size() > 10'000) {
    std::erase_if(buckets_, [&](const auto& entry) {
      const double minutes = std::chrono::duration<double, std::ratio<60>>(now - entry.second.updated).count();
      return entry.second.tokens + minutes * per_minute_ >= burst_;
    });
  }
  auto [found, added] = buckets_.try_emplace(peer, Bucket{burst_, now});
  Bucket& bucket = found->second;
  const double minutes = std::chrono::duration<double, std::ratio<60>>(now - bucket.updated).count();
  // With the default 3 a minute, 0.5 tokens and 20 seconds give 1.5: the call passes and leaves
  // 0.5. A time before the last update adds nothing.
  bucket.tokens = std::min(burst_, bucket.tokens + std::max(0.0, minutes) * per_minute_);
  bucket.updated = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

}  // namespace orvex::hub
