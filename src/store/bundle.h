// Bundles: one schema and its cached decisions, for moving a cache to another
// ledger. A bundle is a JSON object with "count", "decisions", "exported_at",
// "model", "orvex" (always 1) and "schema" (the registered document without
// "salt"); each decision entry has exactly "answers", "confidence",
// "fingerprint" and "source".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace orvex {

// One bundle per schema id that has records and a registered document, from
// the ledger of the data directory; only `schema_id` when a filter is given.
std::vector<Json> export_bundles(const std::filesystem::path& data_dir,
                                 const std::optional<std::string>& schema_id_filter);

}  // namespace orvex
