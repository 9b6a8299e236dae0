// How a command that stores decisions nobody paid for (publish --cases, add)
// reports what the ledger could not keep.
#pragma once

#include <cstddef>
#include <string>

#include "store/ledger.h"

namespace orvex {

// Returns when everything reached ledger.log; otherwise ends the process
// through fail() saying how many of the `count` decisions (and whether the
// schema document) could not be kept, and why. What fitted stays kept.
void fail_unless_kept(const Kept& schema, const Kept& decisions, std::size_t count, const std::string& schema_key);

}  // namespace orvex
