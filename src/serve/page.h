// serve's status page and the history it charts, with ORVEX_SERVE_UI=1:
// GET / (the page), GET /ui/<file> (its script, styles and Chart.js, built
// into the program) and GET /stats/history (hits, misses and savings by
// hour for the last two days and by day for the last 90, and the schemas
// that carried them). Private to the serve module.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "serve/routes.h"
#include "util/embedded_file.h"

namespace orvex {

// The page's files (written by the build: cmake/embed_files.cmake).
std::span<const EmbeddedFile> serve_page_files();

// For a GET of / or of a path under /ui/: the file (404 for an unknown one),
// or 403 for a page or host name of another site. The page's files hold no
// figures, so they need no token: the page asks for it and sends it with
// every call for figures. Nothing for any other request.
std::optional<ApiReply> page_reply(const ApiRequest& request, const SiteAccess& site);

// The body of GET /stats/history, read from the ledger's index (never the
// log) as of `now_hour` (store/history.h).
// Hours charted by hour, and days charted by day (today included in both).
inline constexpr std::int64_t kHistoryHours = 48;
inline constexpr std::int64_t kHistoryDays = 90;

// The windows of the history, summed.
struct HistoryWindows {
  std::vector<HourCounts> hours;  // kHistoryHours, the current hour last
  std::vector<HourCounts> days;   // kHistoryDays, today last
  std::map<std::string, HourCounts> schemas;  // over the days
};

// What a server keeps between requests: the windows without the current
// hour, good while the hour and the ledger's history epoch stay the same
// (only the current hour changes as decisions are made), so that a request
// reads the current hour's rows alone.
struct HistoryCache {
  std::uint64_t epoch = 0;
  std::int64_t now_hour = INT64_MIN;
  HistoryWindows before_now;
};

// With the server's figures (ORVEX_SERVE_METRICS=1), the backend's calls,
// errors and time, and the shared tier's answers, besides.
ApiReply history_reply(Ledger& ledger, double cost_per_hit_usd, std::int64_t now_hour,
                       ServeMetrics* metrics = nullptr, HistoryCache* cache = nullptr);


}  // namespace orvex
