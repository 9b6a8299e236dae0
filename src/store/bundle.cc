#include "store/bundle.h"

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "store/ledger.h"
#include "store/record.h"

namespace orvex {
namespace {

// The format version written into every bundle and required by `add`.

struct Group {
  std::string schema_id;
  std::vector<const DecisionRecord*> records;
};

// The records to export, grouped by schema id in the order the ids were first met.
std::vector<Group> group_records(const std::unordered_map<std::string, DecisionRecord>& records,
                                 const std::optional<std::string>& filter) {
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& [fingerprint, record] : records) {
    if (filter && record.schema_id != *filter) continue;
    const auto [it, inserted] = index.try_emplace(record.schema_id, groups.size());
    if (inserted) groups.push_back(Group{record.schema_id, {}});
    groups[it->second].records.push_back(&record);
  }
  return groups;
}

}  // namespace

// The registered document of the id with the greatest "version" (0 when it is
// missing or not an integer); the first one met among equals. Null when none.
const Json* latest_schema_document(const std::unordered_map<std::string, Json>& schemas, const std::string& schema_id) {
  const Json* best = nullptr;
  std::int64_t best_version = 0;
  for (const auto& [key, document] : schemas) {
    const auto id = string_member(document, "id");
    if (!id || *id != schema_id) continue;
    const std::int64_t version = int64_member(document, "version").value_or(0);
    if (best == nullptr || version > best_version) {
      best = &document;
      best_version = version;
    }
  }
  return best;
}

namespace {

// Exactly the four members that travel: nothing about hits, times, previews
// or publishers leaves this ledger.
Json decision_entry(const DecisionRecord& record) {
  Json entry = Json::object();
  entry["answers"] = record.answers;
  entry["confidence"] = record.confidence ? Json(*record.confidence) : Json(nullptr);
  entry["fingerprint"] = record.fingerprint;
  entry["source"] = record.source;
  return entry;
}

}  // namespace

std::expected<ReceivedBundle, std::string> read_bundle(std::string_view text) {
  auto bundle = parse_json(text);
  if (!bundle) return std::unexpected("not valid JSON: " + bundle.error());
  if (!is_bundle(*bundle)) return std::unexpected("not a orvex bundle");
  const Json* document = member(*bundle, "schema");
  auto schema = validate_schema(document ? *document : Json(nullptr));
  if (!schema) return std::unexpected(std::move(schema.error()));
  return ReceivedBundle{std::move(*schema), string_or(*bundle, "model", "default"),
                        std::move((*bundle)["decisions"])};
}

std::vector<Json> export_bundles(const std::filesystem::path& data_dir,
                                 const std::optional<std::string>& schema_id_filter) {
  Ledger ledger = Ledger::open(data_dir);
  const auto records = ledger.records();
  const auto schemas = ledger.schemas();
  std::vector<Json> bundles;
  for (const Group& group : group_records(records, schema_id_filter)) {
    const Json* document = latest_schema_document(schemas, group.schema_id);
    if (document == nullptr) continue;  // records without a schema cannot be used elsewhere
    Json schema = *document;
    // The salt is the owner's secret part of every fingerprint; it never leaves the ledger.
    if (schema.is_object()) schema.erase("salt");
    Json decisions = Json::array();
    for (const DecisionRecord* record : group.records) decisions.push_back(decision_entry(*record));
    Json bundle = Json::object();
    bundle["count"] = group.records.size();
    bundle["decisions"] = std::move(decisions);
    bundle["exported_at"] = utc_timestamp();
    bundle["model"] = group.records.front()->model;
    bundle["orvex"] = kBundleFormat;
    bundle["schema"] = std::move(schema);
    bundles.push_back(std::move(bundle));
  }
  return bundles;
}

bool is_bundle(const Json& bundle) {
  const Json* format = member(bundle, "orvex");
  const Json* decisions = member(bundle, "decisions");
  return format && format->is_number_integer() && as_int64(*format) == kBundleFormat && decisions &&
         decisions->is_array();
}

}  // namespace orvex
