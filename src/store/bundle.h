// Bundles: one schema and its cached decisions, for moving a cache to another
// ledger. A bundle is a JSON object with "count", "decisions", "exported_at",
// "model", "orvex" (always 1) and "schema" (the registered document without
// "salt"); each decision entry has exactly "answers", "confidence",
// "fingerprint" and "source".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "schema/schema.h"
#include "util/json.h"

namespace orvex {

// The bundle format this program writes and reads.
inline constexpr std::int64_t kBundleFormat = 1;

// One bundle per schema id that has records and a registered document, from
// the ledger of the data directory; only `schema_id` when a filter is given.
std::vector<Json> export_bundles(const std::filesystem::path& data_dir,
                                 const std::optional<std::string>& schema_id_filter);

// The registered document export_bundles takes for a schema id (the greatest
// "version", the first met among equals); null when there is none.
const Json* latest_schema_document(const std::unordered_map<std::string, Json>& schemas, const std::string& schema_id);

// Whether a document is a bundle this program reads: "orvex" exactly the
// integer kBundleFormat and "decisions" an array.
bool is_bundle(const Json& bundle);

// A bundle that passed the checks `add` makes before it touches anything.
struct ReceivedBundle {
  Schema schema;      // the bundle's "schema", validated
  std::string model;  // its "model" when that is a string, else "default"
  Json decisions;     // its "decisions" array, every element as it came
};

// The checks of `add`, in its order: the text is JSON ("not valid JSON: " and
// the reader's description), "orvex" is the integer 1 and "decisions" an
// array ("not a orvex bundle"), "schema" validates (the validation message).
std::expected<ReceivedBundle, std::string> read_bundle(std::string_view text);

}  // namespace orvex
