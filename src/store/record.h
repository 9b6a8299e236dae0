// The ledger's line format: one cached decision (DecisionRecord) and one ledger
// line (LogOp), their JSON text, and the one timestamp format.
//
// ledger.log is UTF-8 text, one LogOp per line as compact JSON followed by a
// line feed. The tag "t" comes first, then the kind's members in fixed order;
// a record's members are written in the order of its fields below.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.h"

namespace orvex {

struct DecisionRecord {
  std::string fingerprint;
  std::string model;
  std::string schema_id;
  std::int64_t schema_version = 1;
  Json answers;
  std::optional<double> confidence;  // written as null when absent
  std::string source;
  std::string created_at;
  std::optional<std::string> last_hit_at;    // written as null when absent
  std::uint64_t hits = 0;
  std::optional<std::string> state_preview;  // written as null when absent
  std::optional<std::string> publisher;      // member left out when absent
};

struct PutOp { DecisionRecord r; };                        // "put"
struct SchemaOp { Json s; };                               // "schema"
struct HitOp { std::string fpr; std::string at; };         // "hit"
struct MissOp {};                                          // "miss"
struct CountersOp { std::uint64_t hits = 0; std::uint64_t misses = 0; };  // "counters"
// "forget": the record stored under the fingerprint is gone from here on (a
// put line after it stores one again). A rewrite leaves both out.
struct ForgetOp { std::string fpr; };

using LogOp = std::variant<PutOp, SchemaOp, HitOp, MissOp, CountersOp, ForgetOp>;

// The op's compact JSON line, without the line feed.
std::string to_line(const LogOp& op);
// The line of a put of the record, as to_line(PutOp{record}), without copying it.
std::string put_line(const DecisionRecord& record);

// Reads one line (without its line feed). A rejected line gives the reason,
// which nobody prints.
std::expected<LogOp, std::string> from_line(std::string_view line);

// As from_line, without copying the line, for a line followed in memory by at
// least kLinePadding readable bytes (any content); used when replaying a file.
inline constexpr std::size_t kLinePadding = 64;
std::expected<LogOp, std::string> from_padded_line(std::string_view line);

// Arrays and objects nest at most this deep in a line the reader takes, the
// line's own object counting as one. The program never writes a deeper line:
// every record and schema document is checked where it enters, before
// anything is written.
inline constexpr std::size_t kMaxLineDepth = 127;

// How deep arrays and objects nest in the value: 0 for a scalar, 1 for an
// array or object holding only scalars.
std::size_t nesting_depth(const Json& value);

// Whether the put line of a record with these answers stays within
// kMaxLineDepth (the answers sit two levels down); else a one-line reason.
std::expected<void, std::string> check_answers_depth(const Json& answers);

// Whether the schema line of this document stays within kMaxLineDepth (the
// document sits one level down); else a one-line reason.
std::expected<void, std::string> check_schema_depth(const Json& document);

// The current UTC time as 2026-12-14T10:26:09.123Z (milliseconds truncated;
// a clock before 1970 gives the epoch).
std::string utc_timestamp();
std::string utc_timestamp(std::chrono::system_clock::time_point at);

}  // namespace orvex
