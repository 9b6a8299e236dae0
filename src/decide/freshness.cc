/*
 * Reads freshness limits from text, JSON values and schema documents, and judges a record's age
 * against one. All forms end in parse_max_age, which holds the syntax and the upper bound, while
 * the callers above it add the JSON types and the schema's name. is_stale reads created_at through
 * parse_utc_timestamp and compares its distance from now with the limit.
 */
#include "decide/freshness.h"

#include <charconv>
#include <cstdint>

namespace orvex {
namespace {

// 3,162,240,000 seconds, more than a 32-bit int holds, so the first factor is made 64-bit before
// the multiplication. Years of 366 days leave room for leap days.
constexpr std::int64_t kMostSeconds = std::int64_t{100} * 366 * 86400;
constexpr const char* kForms = "seconds, or a whole number with s, m, h or d, such as 90s, 15m, 12h, 7d";

bool read_digits(std::string_view text, int& into) {
  // from_chars alone would take a leading minus sign and stop quietly at the first other
  // character. A number too large for int fails on its error code below.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::expected<MaxAge, std::string> parse_max_age(std::string_view text) {
  std::int64_t unit = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    // "15m" leaves "15" with unit 60. A bare "90" keeps unit 1, and a lone "h" leaves no digits
    // and is refused below.
    switch (digits.back()) {
      case 's': unit = 1; digits.remove_suffix(1); break;
      case 'm': unit = 60; digits.remove_suffix(1); break;
      case 'h': unit = 3600; digits.remove_suffix(1); break;
      case 'd': unit = 86400; digits.remove_suffix(1); break;
      default: break;
    }
  }
  std::int64_t count = 0;
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (!all_digits || error != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected("\"" + std::string(text) + "\" is not a freshness limit (" + kForms + ")");
  }
  // Dividing the bound keeps count * unit from overflowing: for days it is 3,162,240,000 / 86400 =
  // 36600, so 36600d passes and 36601d does not.
  if (count > kMostSeconds / unit) {
    return std::unexpected("\"" + std::string(text) + "\" is longer than a hundred years");
  }
  return MaxAge(count * unit);
}

std::expected<MaxAge, std::string> max_age_of_value(const Json& value) {
  if (value.is_string()) return parse_max_age(value.get_ref<const std::string&>());
  // Unsigned is tested first so that a value beyond int64 is not converted here; it fails in
  // parse_max_age instead. Fractions such as 1.5 and negative numbers fall through to the error.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    return parse_max_age(value.dump());
  }
  return std::unexpected(value.dump() + " is not a freshness limit (" + kForms + ")");
}

std::expected<std::optional<MaxAge>, std::string> schema_max_age(const Schema& schema) {
  const Json* value = member(schema.document, "max_age");
  // An absent member is a success holding no limit, which callers must tell apart from the error
  // of a malformed one.
  if (value == nullptr) return std::optional<MaxAge>();
  auto limit = max_age_of_value(*value);
  if (!limit) return std::unexpected("schema " + schema_key(schema) + ": max_age " + limit.error());
  return std::optional<MaxAge>(*limit);
}

std::optional<MaxAge> smallest(std::optional<MaxAge> a, std::optional<MaxAge> b) {
  // Absent means unlimited, so the other limit wins; when both are absent the result is absent
  // too.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS.mmmZ, the one form the ledger writes (a year of more
  // than four digits included).
  if (text.size() < 24 || text.back() != 'Z') return std::nullopt;
  // Everything after the year takes 20 characters, so a text of 24 has a four-digit year and one
  // of 25 a five-digit year. The fixed offsets below count from the dash after the year.
  const std::size_t year_digits = text.size() - 20;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  const std::string_view rest = text.substr(year_digits);
  if (!read_digits(text.substr(0, year_digits), year) || rest[0] != '-' || !read_digits(rest.substr(1, 2), month) ||
      rest[3] != '-' || !read_digits(rest.substr(4, 2), day) || rest[6] != 'T' ||
      !read_digits(rest.substr(7, 2), hour) || rest[9] != ':' || !read_digits(rest.substr(10, 2), minute) ||
      rest[12] != ':' || !read_digits(rest.substr(13, 2), second) || rest[15] != '.' ||
      !read_digits(rest.substr(16, 3), millis)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses days the calendar lacks, such as 30 February. A second of 60 is refused as
  // well.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(millis);
}

bool is_stale(const DecisionRecord& record, std::optional<MaxAge> limit, std::chrono::system_clock::time_point now) {
  // Without a limit created_at is not even parsed, so a record with an unreadable time still
  // counts.
  if (!limit) return false;
  const auto created = parse_utc_timestamp(record.created_at);
  if (!created) return true;
  // The distance is taken in either direction: under a limit of 60 s, a record dated 30 s ahead
  // counts and one dated 120 s ahead is stale.
  const auto age = now > *created ? now - *created : *created - now;
  return age > *limit;
}

}  // namespace orvex
