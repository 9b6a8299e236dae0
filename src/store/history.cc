/*
 * Converts between UTC timestamps and whole hours since 1970 with the chrono calendar. hour_of()
 * reads only the date and hour and gives nothing for malformed text; hour_start_text() and
 * day_text() go back from an hour through date_of() and hour_in_day(). Hours before 1970 are
 * negative.
 */
#include "store/history.h"

#include <chrono>
#include <cstdio>

namespace orvex {
namespace {

// The value of `count` decimal digits at `at`, or nothing.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (text.size() < at + count) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> hour_of(std::string_view timestamp) {
  // YYYY-MM-DDTHH:
  if (timestamp.size() < 14 || timestamp[4] != '-' || timestamp[7] != '-' || timestamp[10] != 'T' ||
      timestamp[13] != ':') {
    return std::nullopt;
  }
  const auto year = digits(timestamp, 0, 4);
  const auto month = digits(timestamp, 5, 2);
  const auto day = digits(timestamp, 8, 2);
  const auto hour = digits(timestamp, 11, 2);
  // digits() accepts only 0 to 9, so no value is negative and the hour needs just its upper bound.
  if (!year || !month || !day || !hour || *hour > 23) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // Catches dates that do not exist, such as month 13 or February 30.
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days{date}.time_since_epoch().count();
  // 1970-01-02T05: is one day and five hours, so 1 * 24 + 5 = 29.
  return static_cast<std::int64_t>(days) * 24 + *hour;
}

std::int64_t current_hour() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::hours>(now).count();
}

namespace {

std::chrono::year_month_day date_of(std::int64_t hour) {
  // Division truncates towards zero, so negative hours are shifted first: hour -1 gives (-1 - 23)
  // / 24 = -1, which is 1969-12-31, and hour_in_day(-1) gives 23.
  const std::int64_t day = hour >= 0 ? hour / 24 : (hour - 23) / 24;
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{day}}};
}

std::int64_t hour_in_day(std::int64_t hour) { return ((hour % 24) + 24) % 24; }

}  // namespace

std::string hour_start_text(std::int64_t hour) {
  const auto date = date_of(hour);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:00:00Z", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(hour_in_day(hour)));
  return text;
}

std::string day_text(std::int64_t hour) {
  const auto date = date_of(hour);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

}  // namespace orvex
