// What `publish --remote` sends to the catalogue: this machine's own
// decisions, grouped by schema id, each under the model it was decided with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace orvex {

struct PushGroup {
  Json schema;                  // the registered document export_bundles takes, without "salt"
  std::vector<Json> decisions;  // one PUT /v1/decisions body per decision
};

// The groups, in the order and with the documents that export_bundles gives
// the ledger's bundles. Left out: records fetched from the catalogue (they
// carry a publisher: the catalogue keeps them at their seller's terms, and
// they are not this machine's to give away), and schema ids without a
// registered document.
std::vector<PushGroup> decisions_to_push(const std::filesystem::path& data_dir,
                                         const std::optional<std::string>& schema_id_filter);

}  // namespace orvex
