#include "serve/page.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "store/history.h"
#include "util/json.h"

namespace orvex {
namespace {

std::int64_t day_of(std::int64_t hour) { return hour >= 0 ? hour / 24 : (hour - 23) / 24; }

Json period(std::string start, const HourCounts& counts, double cost_per_hit_usd) {
  return Json{{"start", std::move(start)},
              {"hits", counts.hits},
              {"misses", counts.misses},
              {"saved_usd", static_cast<double>(counts.hits) * cost_per_hit_usd}};
}

void add(HourCounts& into, const HourCounts& more) {
  into.hits += more.hits;
  into.misses += more.misses;
  into.puts += more.puts;
}

}  // namespace

std::optional<ApiReply> page_reply(const ApiRequest& request, const SiteAccess& site) {
  const std::string_view path = path_of(request.target);
  if (request.method != "GET" || (path != "/" && !path.starts_with("/ui/"))) return std::nullopt;
  if (const auto refused = foreign_site(request.headers, site)) return error_reply(403, *refused);
  const EmbeddedFile* file = find_embedded(serve_page_files(), path == "/" ? "/ui/index.html" : path);
  if (file == nullptr) return error_reply(404, "not found");
  return ApiReply{200,
                  std::string(file->bytes),
                  HeaderList{{"Content-Security-Policy", std::string(kPageSecurityPolicy)},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Referrer-Policy", "no-referrer"},
                             {"Cache-Control", "no-cache"}},
                  std::string(file->content_type)};
}

ApiReply history_reply(Ledger& ledger, double cost_per_hit_usd, std::int64_t now_hour, ServeMetrics* metrics) {
  // Other processes may have appended since the last request.
  ledger.sync();
  const std::int64_t first_day = day_of(now_hour) - (kHistoryDays - 1);
  const std::int64_t first_hour = now_hour - (kHistoryHours - 1);
  std::vector<HourCounts> hours(kHistoryHours);
  std::vector<HourCounts> days(kHistoryDays);
  std::map<std::string, HourCounts> schemas;
  for (const HourTally& tally : ledger.history(first_day * 24)) {
    if (tally.hour > now_hour) continue;  // a clock set back, or a time from another machine
    add(days[static_cast<std::size_t>(day_of(tally.hour) - first_day)], tally.counts);
    if (tally.hour >= first_hour) add(hours[static_cast<std::size_t>(tally.hour - first_hour)], tally.counts);
    if (!tally.schema_id.empty()) add(schemas[tally.schema_id], tally.counts);
  }
  Json hourly = Json::array();
  for (std::int64_t at = 0; at < kHistoryHours; ++at) {
    hourly.push_back(period(hour_start_text(first_hour + at), hours[static_cast<std::size_t>(at)], cost_per_hit_usd));
  }
  Json daily = Json::array();
  for (std::int64_t at = 0; at < kHistoryDays; ++at) {
    daily.push_back(period(day_text((first_day + at) * 24), days[static_cast<std::size_t>(at)], cost_per_hit_usd));
  }
  // Most hits first; each schema's rate is its hits against the decisions
  // that had to be asked for (each stored decision was one miss answered).
  std::vector<std::pair<std::string, HourCounts>> ranked(schemas.begin(), schemas.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second.hits > b.second.hits; });
  Json top = Json::array();
  for (const auto& [id, counts] : ranked) {
    const std::uint64_t asked = counts.hits + counts.puts;
    top.push_back(Json{{"schema_id", id},
                       {"hits", counts.hits},
                       {"decisions", counts.puts},
                       {"hit_rate", asked == 0 ? 0.0 : static_cast<double>(counts.hits) / static_cast<double>(asked)},
                       {"saved_usd", static_cast<double>(counts.hits) * cost_per_hit_usd}});
  }
  Json body{{"cost_per_hit_usd", cost_per_hit_usd},
            {"hourly", std::move(hourly)},
            {"daily", std::move(daily)},
            {"schemas", std::move(top)}};
  if (metrics != nullptr) {
    const ServeMetrics::Calls calls = metrics->calls();
    body["backend"] = Json{{"calls", calls.backend_calls},
                           {"errors", calls.backend_errors},
                           {"mean_seconds", calls.backend_calls == 0 ? 0.0
                                                                     : calls.backend_seconds /
                                                                           static_cast<double>(calls.backend_calls)}};
    body["shared"] = Json{{"hits", calls.shared_hits}, {"misses", calls.shared_misses}, {"faults", calls.shared_faults}};
  }
  return ApiReply{200, compact(body)};
}

}  // namespace orvex
