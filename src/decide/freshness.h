// How long a stored answer counts: a freshness limit, given in seconds or with
// a unit (90s, 15m, 12h, 7d), from an option, a schema document's "max_age"
// or a request; the smallest that applies wins, and with none an answer
// counts forever.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "schema/schema.h"
#include "store/record.h"
#include "util/json.h"

namespace orvex {

using MaxAge = std::chrono::seconds;

// "90", "90s", "15m", "12h", "7d": a whole number of seconds, minutes, hours
// or days (at most a hundred years). Else a one-line reason.
std::expected<MaxAge, std::string> parse_max_age(std::string_view text);

// A "max_age" member as a JSON value: one of the texts above, or a whole
// number of seconds.
std::expected<MaxAge, std::string> max_age_of_value(const Json& value);

// The schema document's "max_age", if it has one; a malformed one is an error
// naming the schema.
std::expected<std::optional<MaxAge>, std::string> schema_max_age(const Schema& schema);

// The smaller of two limits; either may be absent.
std::optional<MaxAge> smallest(std::optional<MaxAge> a, std::optional<MaxAge> b);

// Whether a record no longer counts under the limit at `now`: older than it
// by its created_at (exactly the limit still counts). A created_at that is no
// time is stale under any limit; one later than now (a clock that went back)
// counts while it is within the limit of now, as an age would.
bool is_stale(const DecisionRecord& record, std::optional<MaxAge> limit,
              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A utc_timestamp text (2026-12-14T10:26:09.123Z) as a point in time.
std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(std::string_view text);

}  // namespace orvex
