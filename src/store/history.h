// The ledger's history: hits, misses and decisions stored per hour, as the
// index keeps them (store/ledger_index.h, its history table), and the hours
// the log's times fall in.
//
// A hit line carries its time and a put line its record's created_at; a miss
// line carries none. A miss counted by this process is dated when it is
// counted. When a whole log is indexed afresh, each miss is dated by the
// next dated line after it (the put of the decision it led to, or the next
// hit), or, when none follows, by the last dated line before it; a log with
// no dated line at all dates its misses at the time of the indexing.
//
// The history lives only in the index: a rewrite, which folds the hit lines
// into their records, carries the table over untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// The hour (whole hours since 1970-01-01T00:00Z) of a time written as
// 2026-12-14T10:26:09.123Z; nothing for a text that does not start with a
// valid date and hour in that form.
std::optional<std::int64_t> hour_of(std::string_view timestamp);

// The hour it is now.
std::int64_t current_hour();

// The start of an hour as 2027-01-02T13:00:00Z, and its day as 2027-01-02.
std::string hour_start_text(std::int64_t hour);
std::string day_text(std::int64_t hour);

}  // namespace orvex
