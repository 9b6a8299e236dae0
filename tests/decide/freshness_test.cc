// Freshness limits: the forms they are written in, which limit wins, and
// where an answer stops counting (at its boundary, with a clock that went
// back, with a created_at that is no time).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "decide/freshness.h"

namespace orvex {
namespace {

using std::chrono::seconds;

// Checks the freshness rules from text to verdict: parse_max_age reads a limit, schema_max_age
// takes one from a schema document, smallest combines two, and is_stale applies the result to a
// record's created_at at a given time. An unset limit means an answer never goes stale, while a
// limit of zero is a real limit, and the two are kept apart throughout. The time is passed in, so
// the boundary cases do not depend on the machine's clock.
TEST(Freshness, limits_are_read_in_each_form_and_refused_otherwise) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // A bare number means seconds, and 7d is 7 * 86400 = 604800. Signs, spaces, fractions and
  // capital units are refused. There is also an upper bound: 36600d is accepted and 40000d is not.
  // The LL is needed because 36600 * 86400 is 3162240000, more than a 32-bit int holds.
  const std::vector<Case> cases = {
      {"90", 90}, {"90s", 90}, {"15m", 900}, {"12h", 43200}, {"7d", 604800}, {"0", 0}, {"0d", 0},
      {"", std::nullopt}, {"s", std::nullopt}, {"-5", std::nullopt}, {"+5", std::nullopt}, {"1.5h", std::nullopt},
      {"5 m", std::nullopt}, {" 5m", std::nullopt}, {"5M", std::nullopt}, {"5w", std::nullopt}, {"5ms", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"40000d", std::nullopt}, {"36600d", 36600LL * 86400},
  };
  for (const Case& c : cases) {
    const auto limit = parse_max_age(c.text);
    ASSERT_EQ(limit.has_value(), c.seconds.has_value()) << '"' << c.text << '"';
    if (limit) {
      EXPECT_EQ(limit->count(), *c.seconds) << c.text;
    } else {
      EXPECT_FALSE(limit.error().empty());
    }
  }
}

TEST(Freshness, schema_members_take_the_same_forms_and_name_the_schema) {
  // A null argument leaves the member out of the document altogether, which is how a schema
  // without a limit is built.
  const auto schema = [](Json max_age) {
    Json document = {{"id", "s"}, {"version", 2}, {"questions", Json::object()}};
    if (!max_age.is_null()) document["max_age"] = std::move(max_age);
    return Schema{"s", 2, document};
  };
  // Two layers: the outer one says whether the member could be read, the inner one whether there
  // is a limit. A missing member is a success holding no limit, not an error.
  EXPECT_EQ(*schema_max_age(schema(nullptr)), std::nullopt);
  EXPECT_EQ(*schema_max_age(schema("15m")), seconds(900));
  EXPECT_EQ(*schema_max_age(schema(120)), seconds(120));
  for (const Json& bad : {Json("15 minutes"), Json(-1), Json(1.5), Json(true), Json::array()}) {
    const auto limit = schema_max_age(schema(bad));
    ASSERT_FALSE(limit) << bad.dump();
    EXPECT_TRUE(limit.error().starts_with("schema s@2: max_age ")) << limit.error();
  }
}

TEST(Freshness, the_smallest_limit_wins) {
  EXPECT_EQ(smallest(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(smallest(seconds(5), std::nullopt), seconds(5));
  EXPECT_EQ(smallest(std::nullopt, seconds(5)), seconds(5));
  EXPECT_EQ(smallest(seconds(9), seconds(5)), seconds(5));
}

TEST(Freshness, an_answer_counts_up_to_its_limit_and_no_further) {
  const auto now = *parse_utc_timestamp("2027-01-03T12:00:00.000Z");
  struct Case {
    const char* created_at;
    std::optional<std::int64_t> limit;
    bool stale;
  };
  // The distance from now counts in both directions: 11:58:59.999 is 60.001 seconds back and
  // 12:01:00.001 is 60.001 seconds ahead, and both exceed 60. Dates that do not exist, hour 24 and
  // a one-digit hour count as unreadable and are stale even under a limit of a year. The 1970 time
  // is readable and simply too old.
  const std::vector<Case> cases = {
      {"2027-01-03T11:59:00.000Z", std::nullopt, false},  // no limit: forever
      {"not a time", std::nullopt, false},
      {"2027-01-03T11:59:00.000Z", 60, false},            // exactly the limit
      {"2027-01-03T11:58:59.999Z", 60, true},             // a millisecond over
      {"2027-01-03T12:00:00.000Z", 0, false},
      {"2027-01-03T11:59:59.999Z", 0, true},
      {"2027-01-03T12:00:30.000Z", 60, false},            // a clock that went back, within the limit
      {"2027-01-03T12:01:00.001Z", 60, true},             // ... and beyond it
      {"not a time", 60, true},                           // unreadable: stale only under a limit
      {"2027-02-30T00:00:00.000Z", 86400 * 365, true},
      {"2027-01-03T24:00:00.000Z", 86400 * 365, true},
      {"2027-01-03T1:00:00.000Z", 86400 * 365, true},
      {"", 86400 * 365, true},
      {"1970-01-01T00:00:00.000Z", 86400 * 365, true},
  };
  for (const Case& c : cases) {
    DecisionRecord record;
    record.created_at = c.created_at;
    const std::optional<MaxAge> limit = c.limit ? std::optional<MaxAge>(seconds(*c.limit)) : std::nullopt;
    // The -1 appears only in the failure message, to tell no limit from a limit of 0.
    EXPECT_EQ(is_stale(record, limit, now), c.stale) << c.created_at << " limit " << c.limit.value_or(-1);
  }
}

TEST(Freshness, timestamps_read_back_as_written) {
  // A whole number of milliseconds, the finest step the written form carries, so the value can
  // come back equal.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798977969123));
  EXPECT_EQ(parse_utc_timestamp(utc_timestamp(at)), at);
  EXPECT_EQ(parse_utc_timestamp("1970-01-01T00:00:01.500Z"),
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1500)));
}

}  // namespace
}  // namespace orvex
