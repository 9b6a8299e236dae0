#include "serve/page.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/history.h"
#include "util/json.h"

namespace orvex {
namespace {

std::int64_t day_of(std::int64_t hour) { return hour >= 0 ? hour / 24 : (hour - 23) / 24; }

// A number as the JSON writer writes it (a non-finite one as null).
void append_number(std::string& out, double value) { out += compact(Json(value)); }

// One period of a series, written straight out (the series are long and
// asked for every few seconds): its members in ascending order, as every
// object the server writes.
void append_period(std::string& out, const std::string& start, const HourCounts& counts, double cost_per_hit_usd) {
  out += R"({"hits":)";
  out += std::to_string(counts.hits);
  out += R"(,"misses":)";
  out += std::to_string(counts.misses);
  out += R"(,"saved_usd":)";
  append_number(out, static_cast<double>(counts.hits) * cost_per_hit_usd);
  out += R"(,"start":")";
  out += start;  // digits, "-", ":", "T" and "Z" only
  out += "\"}";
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

ApiReply history_reply(Ledger& ledger, double cost_per_hit_usd, std::int64_t now_hour, ServeMetrics* metrics,
                       HistoryCache* cache) {
  // Other processes may have appended since the last request.
  ledger.sync();
  const std::int64_t first_day = day_of(now_hour) - (kHistoryDays - 1);
  const std::int64_t first_hour = now_hour - (kHistoryHours - 1);
  const auto sum = [&](HistoryWindows& into, const std::vector<HourTally>& tallies) {
    for (const HourTally& tally : tallies) {
      add(into.days[static_cast<std::size_t>(day_of(tally.hour) - first_day)], tally.counts);
      if (tally.hour >= first_hour) add(into.hours[static_cast<std::size_t>(tally.hour - first_hour)], tally.counts);
      if (!tally.schema_id.empty()) add(into.schemas[tally.schema_id], tally.counts);
    }
  };
  // The epoch is read before the rows: a change in between makes the next
  // request read them again, never keeps them stale.
  const std::uint64_t epoch = ledger.history_epoch();
  HistoryWindows windows;
  if (cache != nullptr && cache->epoch == epoch && cache->now_hour == now_hour) {
    windows = cache->before_now;
  } else {
    windows.hours.assign(kHistoryHours, HourCounts{});
    windows.days.assign(kHistoryDays, HourCounts{});
    sum(windows, ledger.history(first_day * 24, now_hour - 1));
    if (cache != nullptr) *cache = HistoryCache{epoch, now_hour, windows};
  }
  // Later hours (a clock set back, a time from another machine) are left out.
  sum(windows, ledger.history(now_hour, now_hour));
  const std::vector<HourCounts>& hours = windows.hours;
  const std::vector<HourCounts>& days = windows.days;
  const std::map<std::string, HourCounts>& schemas = windows.schemas;
  std::string hourly = "[";
  for (std::int64_t at = 0; at < kHistoryHours; ++at) {
    if (at > 0) hourly += ",";
    append_period(hourly, hour_start_text(first_hour + at), hours[static_cast<std::size_t>(at)], cost_per_hit_usd);
  }
  hourly += "]";
  std::string daily = "[";
  for (std::int64_t at = 0; at < kHistoryDays; ++at) {
    if (at > 0) daily += ",";
    append_period(daily, day_text((first_day + at) * 24), days[static_cast<std::size_t>(at)], cost_per_hit_usd);
  }
  daily += "]";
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
  // Members in ascending order: backend, cost_per_hit_usd, daily, hourly, schemas, shared.
  std::string body = "{";
  std::optional<ServeMetrics::Calls> calls;
  if (metrics != nullptr) {
    calls = metrics->calls();
    const double mean =
        calls->backend_calls == 0 ? 0.0 : calls->backend_seconds / static_cast<double>(calls->backend_calls);
    body += R"("backend":)" +
            compact(Json{{"calls", calls->backend_calls}, {"errors", calls->backend_errors}, {"mean_seconds", mean}}) +
            ",";
  }
  body += R"("cost_per_hit_usd":)";
  append_number(body, cost_per_hit_usd);
  body += R"(,"daily":)" + daily + R"(,"hourly":)" + hourly + R"(,"schemas":)" + compact(top);
  if (calls) {
    body += R"(,"shared":)" +
            compact(Json{{"faults", calls->shared_faults}, {"hits", calls->shared_hits}, {"misses", calls->shared_misses}});
  }
  body += "}";
  return ApiReply{200, std::move(body)};
}

}  // namespace orvex
