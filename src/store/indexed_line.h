// The one check of a line the index points to, for every reader of the log
// through the index (lookups, walks, the inline and the background rewrite):
// the bytes at the entry's place must be a put line of that very fingerprint,
// or a schema line of that very schema key. Only then is what the index keeps
// beside the line (hits, last hit time) added. Anything else means the index
// does not describe the log, and the caller treats it as damaged. Free
// functions on what the caller owns: any thread may call them (the rewrite
// thread does, on its own connection's entries).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/ledger_index.h"
#include "store/log_file.h"
#include "store/record.h"
#include "util/json.h"

namespace orvex {

// The record of the put line at the entry's place in `log`, with the entry's
// hits and last hit time; `buffer` is reused between calls.
std::optional<DecisionRecord> indexed_record(const LogSource& log, std::string_view fingerprint,
                                             const IndexedRecord& entry, std::string& buffer);

// The document of the schema line at `place`, when its schema key is `key`.
std::optional<Json> indexed_schema(const LogSource& log, std::string_view key, LogPlace place, std::string& buffer);

}  // namespace orvex
