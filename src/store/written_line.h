// A quick reading of ledger lines laid out exactly as this program writes
// them (store/record.h: fixed member order, compact JSON, no whitespace), for
// replay and the index build, where the JSON reader's full parse of every line
// costs several times the read of the file.
//
// It only ever says "this line, with this summary" or "not sure": a line it
// takes is one the full line reader takes, with the same summary. Anything it
// does not recognise at a glance (another member order, whitespace, \u
// escapes, escaped fingerprints or times, exponents, integers of 19 digits or
// more, deep nesting, bytes after the object) is left to the full reader,
// which decides. Non-ASCII text is checked as UTF-8 by the JSON library's own
// validator.
#pragma once

#include <optional>
#include <string_view>

#include "store/replay_line.h"

namespace orvex {

// The summary of a line in the written layout, or nothing when the line must
// go to the full reader. The line is followed by kLinePadding readable bytes.
std::optional<LineSummary> summarize_written_line(std::string_view line);

}  // namespace orvex
