// Records for decisions that arrive already made (a shared bundle, the hosted
// catalogue) rather than from a backend asked just now.
#pragma once

#include <string>
#include <string_view>

#include "schema/schema.h"
#include "store/record.h"
#include "util/json.h"

namespace orvex {

// A new record under `fingerprint` for (model, schema): "answers" of `entry`
// (the empty object when missing), its numeric "confidence" (else none) and
// its string "source" (else `default_source`); created now, no hits, no
// preview, no publisher.
DecisionRecord received_record(const Json& entry, std::string fingerprint, std::string model, const Schema& schema,
                               std::string_view default_source);

}  // namespace orvex
