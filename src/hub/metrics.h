// What orvex-hub counts for a monitoring system to scrape from GET /metrics
// (only when ORVEX_HUB_METRICS=1): requests, recalls, charges and earnings,
// and how long the store takes. Counted from every worker thread, so behind
// one lock; a scrape's figures belong together.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "hub/store.h"
#include "util/metrics_text.h"

namespace orvex::hub {

class HubMetrics {
 public:
  using Seconds = std::chrono::duration<double>;

  // One answered request: its route ("POST /v1/recall", or "other" for what
  // the route table does not hold), its status and how long it took.
  void count_request(std::string_view route, int status, Seconds took);
  // One recall and how it ended ("hit", "miss", "payment_required", ...), with
  // what it charged the caller (and so earned the publisher).
  void count_recall(std::string_view result, std::int64_t charged_micros);
  // One store operation, how long it took and whether it failed.
  void count_store(std::string_view operation, Seconds took, bool failed);

  std::string render();

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;
  std::map<std::string, Histogram> latency_;
  std::map<std::string, std::uint64_t> recalls_;
  std::uint64_t charges_ = 0;
  std::int64_t charged_micros_ = 0;
  std::map<std::string, Histogram> store_latency_;
  std::map<std::string, std::uint64_t> store_errors_;
};

// A store whose every operation is timed into `metrics`; otherwise `inner` itself.
std::unique_ptr<Store> timed_store(std::unique_ptr<Store> inner, HubMetrics& metrics);

}  // namespace orvex::hub
