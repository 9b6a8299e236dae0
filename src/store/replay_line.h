// Reading ledger lines for replay without building what replay only carries
// through: put and schema lines are checked by every rule of the line format,
// but their records and documents stay text until someone asks for them.
// Any thread may call it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "store/record.h"
#include "util/json.h"

namespace orvex {

struct LineSummary {
  enum class Kind { put, schema, hit, miss, counters, forget };
  Kind kind = Kind::miss;
  std::string_view fingerprint;  // put, hit and forget; valid until the next line is read
  std::string_view at;           // hit; valid until the next line is read
  std::string_view schema_id;    // put: the record's; valid until the next line is read
  std::uint64_t record_hits = 0;            // put: the record's own hits
  bool has_last_hit = false;                // put: whether its last_hit_at is a text
  std::string_view last_hit_at;             // put: that text; valid until the next line is read
  std::string_view created_at;              // put: the record's; valid until the next line is read
  std::string schema_key;        // schema: the key its document is stored under
  std::uint64_t hits = 0;        // counters
  std::uint64_t misses = 0;      // counters
};

// As from_padded_line (the line is followed by kLinePadding readable bytes);
// a line it accepts is one from_line accepts, and the other way round.
std::expected<LineSummary, std::string> summarize_padded_line(std::string_view line);

}  // namespace orvex
