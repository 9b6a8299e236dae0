#include "main/remote_push.h"

#include <unordered_map>

#include "store/bundle.h"
#include "store/ledger.h"
#include "store/record.h"

namespace orvex {
namespace {

// The body of one decision: its own model, the schema id and version of the
// document it is pushed with.
Json decision_body(const DecisionRecord& record, const Json& schema) {
  return Json{
      {"answers", record.answers},
      {"confidence", record.confidence ? Json(*record.confidence) : Json(nullptr)},
      {"fingerprint", record.fingerprint},
      {"model", record.model},
      {"schema_id", string_or(schema, "id", "")},
      {"schema_version", int64_member(schema, "version").value_or(1)},
  };
}

}  // namespace

std::vector<PushGroup> decisions_to_push(const std::filesystem::path& data_dir,
                                         const std::optional<std::string>& schema_id_filter) {
  Ledger ledger = Ledger::open(data_dir);
  const auto records = ledger.records();
  const auto schemas = ledger.schemas();

  // Grouped by schema id in the order the ids are first met.
  std::vector<std::pair<std::string, std::vector<const DecisionRecord*>>> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& [fingerprint, record] : records) {
    if (record.publisher) continue;
    if (schema_id_filter && record.schema_id != *schema_id_filter) continue;
    const auto [it, inserted] = index.try_emplace(record.schema_id, groups.size());
    if (inserted) groups.emplace_back(record.schema_id, std::vector<const DecisionRecord*>{});
    groups[it->second].second.push_back(&record);
  }

  std::vector<PushGroup> plan;
  for (const auto& [schema_id, members] : groups) {
    const Json* document = latest_schema_document(schemas, schema_id);
    if (document == nullptr) continue;  // records without a schema cannot be used elsewhere
    PushGroup group{*document, {}};
    // The salt is the owner's secret part of every fingerprint; it never leaves the ledger.
    if (group.schema.is_object()) group.schema.erase("salt");
    group.decisions.reserve(members.size());
    for (const DecisionRecord* record : members) group.decisions.push_back(decision_body(*record, group.schema));
    plan.push_back(std::move(group));
  }
  return plan;
}

}  // namespace orvex
