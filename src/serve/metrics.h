// What the server counts for a monitoring system to scrape from GET /metrics
// (only when ORVEX_SERVE_METRICS=1), written in the Prometheus text format,
// version 0.0.4. Private to the serve module.
//
// Everything but the library's own refusals is counted on the serving loop's
// thread; the lock is there for those and for the scrape, so the figures of
// one scrape always belong together.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/ledger.h"
#include "util/metrics_text.h"

namespace orvex {

// Schema ids come from requests: past this many, further ids are counted
// together under kOtherSchemas, so a client cannot grow the server's memory
// (or a scrape) without bound.
inline constexpr std::size_t kMaxSchemaLabels = 1000;
inline constexpr std::string_view kOtherSchemas = "(other schemas)";

// Whether the answer came from the cache (the ledger or the shared tier).
enum class CacheResult { hit, miss };
// What the shared tier gave after a local miss.
enum class SharedResult { hit, miss };

class ServeMetrics {
 public:
  using Seconds = std::chrono::duration<double>;

  // One answered request: its route ("GET /stats", or "other" for what the
  // route table does not hold), its status and how long it took from its
  // arrival at the serving loop's queue to its answer.
  void count_request(std::string_view route, int status, Seconds took);
  void count_cache(std::string_view schema_id, CacheResult result);
  // One call of the decision backend, whole decision included, and whether it failed.
  void count_backend_call(Seconds took, bool failed);
  void count_shared(SharedResult result);
  void count_shared_fault();
  // A request of a model route relayed untouched.
  void count_model_route_bypass();

  // Looks whether a rewrite of the ledger beside the loop has started or been
  // taken in since the last look; a rewrite counts once the file it wrote is
  // in place, with the time from the first look that saw it under way.
  void watch_rewrite(const Ledger& ledger);

  // The whole scrape, with the ledger's figures as of now.
  std::string render(const Ledger& ledger);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;  // (route, status)
  std::map<std::string, Histogram> latency_;                       // by route
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> cache_;  // schema id → (hits, misses)
  std::uint64_t backend_calls_ = 0;
  std::uint64_t backend_errors_ = 0;
  Histogram backend_latency_;
  std::uint64_t shared_hits_ = 0;
  std::uint64_t shared_misses_ = 0;
  std::uint64_t shared_faults_ = 0;
  std::uint64_t model_route_bypass_ = 0;
  std::uint64_t rewrites_ = 0;
  Histogram rewrite_time_;
  // The rewrite under way: when it was first seen, and the identity of the
  // file it is to replace (a rewrite that did not land leaves it in place).
  struct RewriteSeen {
    std::chrono::steady_clock::time_point since;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> file;  // device, inode
  };
  std::optional<RewriteSeen> rewrite_;
};

}  // namespace orvex
