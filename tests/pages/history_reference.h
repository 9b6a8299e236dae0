// What the history of a ledger.log must be, worked out from the file alone
// and apart from the program's own code: every hit line in the hour of its
// time, under the schema of the record put before it (none: the empty id);
// every put line in the hour of its created_at; every miss in the hour of
// the next dated line after it, else of the last one before it.
#pragma once

#include <time.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "util/json.h"

namespace orvex::testkit {

struct Counts {
  std::uint64_t hits = 0, misses = 0, puts = 0;
  bool operator==(const Counts&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{hits " << c.hits << ", misses " << c.misses << ", puts " << c.puts << "}";
}

// (hour since the epoch, schema id) → counts.
using HourMap = std::map<std::pair<std::int64_t, std::string>, Counts>;

inline std::optional<std::int64_t> hour_from_text(const std::string& text) {
  std::tm parts{};
  std::istringstream in(text.substr(0, 13));
  char dash1 = 0, dash2 = 0, tee = 0;
  int year = 0, month = 0, day = 0, hour = 0;
  if (text.size() < 14 || text[13] != ':') return std::nullopt;
  in >> year >> dash1 >> month >> dash2 >> day >> tee >> hour;
  if (!in || dash1 != '-' || dash2 != '-' || tee != 'T') return std::nullopt;
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  return static_cast<std::int64_t>(::timegm(&parts)) / 3600;
}

inline HourMap reference_history(const std::string& log, std::int64_t hour_now) {
  HourMap hours;
  std::map<std::string, std::string> schema_of;  // fingerprint → schema id of its latest put
  std::uint64_t undated = 0;
  std::optional<std::int64_t> last;
  const auto dated = [&](std::int64_t hour) {
    if (undated > 0) hours[{hour, ""}].misses += undated;
    undated = 0;
    last = hour;
  };
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    const std::string kind = parsed->value("t", "");
    if (kind == "miss") {
      ++undated;
    } else if (kind == "put") {
      const Json& record = (*parsed)["r"];
      schema_of[record["fingerprint"].get<std::string>()] = record["schema_id"].get<std::string>();
      if (auto hour = hour_from_text(record["created_at"].get<std::string>())) {
        dated(*hour);
        ++hours[{*hour, record["schema_id"].get<std::string>()}].puts;
      }
    } else if (kind == "hit") {
      if (auto hour = hour_from_text((*parsed)["at"].get<std::string>())) {
        dated(*hour);
        const auto found = schema_of.find((*parsed)["fpr"].get<std::string>());
        ++hours[{*hour, found == schema_of.end() ? "" : found->second}].hits;
      }
    }
  }
  if (undated > 0) dated(last.value_or(hour_now));
  return hours;
}

}  // namespace orvex::testkit
