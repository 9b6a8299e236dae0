/*
 * Adds up request, cache, backend and shared-tier events under one mutex and turns the totals into
 * Prometheus text on demand. The counting methods only raise counters or feed histograms, and a
 * scrape reads them without resetting, so totals grow for the life of the object. No event reports
 * a ledger rewrite: watch_rewrite has to be called repeatedly and infers start and landing from
 * what changed between two looks. The ledger's size, record count and index state are not kept
 * here but read from the ledger at each scrape.
 */
#include "serve/metrics.h"

#include <sys/stat.h>


namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;

// Tells whether a path still names the same file. Inode numbers are unique only within one device,
// so both are compared. A failed stat gives nullopt, and two failed looks compare equal.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{status.st_dev, status.st_ino};
}

// A file that cannot be looked at reads as 0, so the scrape still completes.
std::uint64_t size_of(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

std::string label(std::string_view name, std::string_view value) { return metric_label(name, value); }

}  // namespace

// The route becomes a map key with no cap here, so callers must pass a bounded set of names. "GET
// /stats" answered with 200 and 404 makes two counters but one latency histogram.
void ServeMetrics::count_request(std::string_view route, int status, Seconds took) {
  std::lock_guard lock(mutex_);
  ++requests_[{std::string(route), status}];
  latency_[std::string(route)].observe(took.count());
}

void ServeMetrics::count_cache(std::string_view schema_id, CacheResult result) {
  std::lock_guard lock(mutex_);
  auto found = cache_.find(std::string(schema_id));
  if (found == cache_.end()) {
    // Only an id not yet in the map is tested, so known ids keep their own counts when it is full.
    // With 999 entries a new id still gets the 1000th; the next new one goes to kOtherSchemas,
    // which makes 1001 entries at most.
    const bool room = cache_.size() < kMaxSchemaLabels;
    found = cache_.try_emplace(std::string(room ? schema_id : kOtherSchemas)).first;
  }
  ++(result == CacheResult::hit ? found->second.first : found->second.second);
}

// A failed call counts among the calls and in the latency too, so errors divided by calls is the
// failure rate.
void ServeMetrics::count_backend_call(Seconds took, bool failed) {
  std::lock_guard lock(mutex_);
  ++backend_calls_;
  if (failed) ++backend_errors_;
  backend_latency_.observe(took.count());
}

void ServeMetrics::count_shared(SharedResult result) {
  std::lock_guard lock(mutex_);
  ++(result == SharedResult::hit ? shared_hits_ : shared_misses_);
}

void ServeMetrics::count_shared_fault() {
  std::lock_guard lock(mutex_);
  ++shared_faults_;
}

void ServeMetrics::count_model_route_bypass() {
  std::lock_guard lock(mutex_);
  ++model_route_bypass_;
}

void ServeMetrics::watch_rewrite(const Ledger& ledger) {
  const bool under_way = ledger.rewriting();
  std::lock_guard lock(mutex_);
  if (under_way && !rewrite_) {
    rewrite_ = RewriteSeen{Clock::now(), file_identity(ledger.path())};
  } else if (!under_way && rewrite_) {
    // Seen first at 10 s with inode 41 and finished at 12.5 s with inode 57, a rewrite counts once
    // with 2.5 s. Still inode 41 means it did not land, and nothing is counted.
    if (file_identity(ledger.path()) != rewrite_->file) {
      ++rewrites_;
      rewrite_time_.observe(Seconds(Clock::now() - rewrite_->since).count());
    }
    // Cleared whether or not it landed; otherwise the next rewrite would keep this one's start
    // time and file.
    rewrite_.reset();
  }
}

std::string ServeMetrics::render(const Ledger& ledger) {
  // Held until the text is complete. The mutex is not recursive, so nothing called below may call
  // back into a counting method.
  std::lock_guard lock(mutex_);
  MetricsText out;

  out.family("orvex_http_requests_total", "counter",
             "Requests answered, by route (\"other\": none of the API's) and status.");
  for (const auto& [key, count] : requests_) {
    out.sample("orvex_http_requests_total", label("route", key.first) + "," + label("status", std::to_string(key.second)),
               count);
  }
  out.family("orvex_http_request_duration_seconds", "histogram",
             "Time from a request's arrival at the serving queue to its answer, by route.");
  for (const auto& [route, histogram] : latency_) {
    out.histogram("orvex_http_request_duration_seconds", label("route", route), histogram);
  }

  out.family("orvex_cache_hits_total", "counter",
             "Decisions answered from the ledger or the shared tier, by schema id.");
  for (const auto& [schema, counts] : cache_) out.sample("orvex_cache_hits_total", label("schema", schema), counts.first);
  out.family("orvex_cache_misses_total", "counter", "Decisions the cache could not answer, by schema id.");
  // A second pass over the same map, because the format wants all samples of one family together.
  for (const auto& [schema, counts] : cache_) {
    out.sample("orvex_cache_misses_total", label("schema", schema), counts.second);
  }

  out.family("orvex_backend_calls_total", "counter", "Calls of the decision backend.");
  out.sample("orvex_backend_calls_total", "", backend_calls_);
  out.family("orvex_backend_errors_total", "counter", "Calls of the decision backend that failed.");
  out.sample("orvex_backend_errors_total", "", backend_errors_);
  out.family("orvex_backend_call_duration_seconds", "histogram",
             "Time of decisions that asked the backend, the ledger's small part included.");
  out.histogram("orvex_backend_call_duration_seconds", "", backend_latency_);

  out.family("orvex_model_route_bypass_total", "counter",
             "Requests of POST /v1/decide and POST /v1/mainvane relayed to the model untouched (no known schema, or "
             "a body the cache cannot read): neither a hit nor a miss.");
  out.sample("orvex_model_route_bypass_total", "", model_route_bypass_);

  out.family("orvex_shared_hits_total", "counter", "Local misses the shared tier answered.");
  out.sample("orvex_shared_hits_total", "", shared_hits_);
  out.family("orvex_shared_misses_total", "counter", "Local misses the shared tier did not answer (faults included).");
  out.sample("orvex_shared_misses_total", "", shared_misses_);
  out.family("orvex_shared_faults_total", "counter", "Faults met on the shared tier (each taken as a miss).");
  out.sample("orvex_shared_faults_total", "", shared_faults_);

  out.family("orvex_ledger_size_bytes", "gauge", "Size of ledger.log.");
  out.sample("orvex_ledger_size_bytes", "", size_of(ledger.path()));
  out.family("orvex_ledger_decisions", "gauge", "Decisions the ledger holds.");
  out.sample("orvex_ledger_decisions", "", static_cast<std::uint64_t>(ledger.record_count()));
  out.family("orvex_ledger_indexed", "gauge", "1 while the ledger answers through ledger.idx, 0 after a fallback to memory.");
  out.sample("orvex_ledger_indexed", "", std::uint64_t{ledger.indexed() ? 1u : 0u});
  out.family("orvex_ledger_index_builds_total", "counter",
             "Times ledger.idx was built afresh from ledger.log (none yet, one set aside as damaged, a log changed "
             "other than through it).");
  out.sample("orvex_ledger_index_builds_total", "", ledger.index_builds());
  out.family("orvex_ledger_rewrites_total", "counter", "Rewrites of ledger.log written beside the server and taken in.");
  out.sample("orvex_ledger_rewrites_total", "", rewrites_);
  out.family("orvex_ledger_rewrite_duration_seconds", "histogram",
             "Time from a rewrite first seen under way to its file in place.");
  out.histogram("orvex_ledger_rewrite_duration_seconds", "", rewrite_time_);
  // A member of a local is not moved implicitly on return; without the move the whole text would
  // be copied.
  return std::move(out.text);
}

}  // namespace orvex
