// Bundles: one schema and its cached decisions, for moving a cache to another
// ledger. A bundle is a JSON object with "count", "decisions", "exported_at",
// "model", "orvex" (always 1) and "schema" (the registered document without
// "salt"); each decision entry has exactly "answers", "confidence",
// "fingerprint" and "source".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace orvex {

// The bundle format this program writes and reads.
inline constexpr std::int64_t kBundleFormat = 1;

// One bundle per schema id that has records and a registered document, from
// the ledger of the data directory; only `schema_id` when a filter is given.
std::vector<Json> export_bundles(const std::filesystem::path& data_dir,
                                 const std::optional<std::string>& schema_id_filter);

// Whether a document is a bundle this program reads: "orvex" exactly the
// integer kBundleFormat and "decisions" an array.
bool is_bundle(const Json& bundle);

}  // namespace orvex
