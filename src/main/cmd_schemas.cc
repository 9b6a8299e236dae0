// schemas: the schemas the ledger has used, then those defined but not yet
// used. Reads only.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "main/commands.h"
#include "store/ledger.h"

namespace orvex {

int cmd_schemas(const Context& ctx) {
  Ledger ledger = Ledger::open(ctx.config.data_dir);

  // The ledger's documents were never validated: a missing or odd id is the
  // empty text, a missing or odd version is 1, as in their schema keys.
  const auto documents = ledger.schemas();
  std::vector<std::pair<std::string, std::int64_t>> used;
  used.reserve(documents.size());
  for (const auto& [key, document] : documents) {
    const Json* version = member(document, "version");
    used.emplace_back(string_or(document, "id", ""), version ? as_int64(*version).value_or(1) : 1);
  }
  // std::string compares bytes as unsigned values, so a prefix sorts first.
  std::sort(used.begin(), used.end());
  for (const auto& [id, version] : used) std::cout << id << '@' << version << '\n';

  const std::vector<Schema> defined = load_schemas(ctx.config.data_dir);
  if (defined.empty()) return kExitSuccess;
  std::cout << "\ndefined (not yet used):\n";
  for (const Schema& schema : defined) std::cout << "  " << schema_key(schema) << '\n';
  return kExitSuccess;
}

}  // namespace orvex
