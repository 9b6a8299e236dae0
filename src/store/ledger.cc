#include "store/ledger.h"

// Placeholder until the store lands: an in-memory ledger that writes nothing.
namespace orvex {

Ledger Ledger::open(const std::filesystem::path& data_dir) {
  Ledger ledger;
  ledger.path_ = data_dir / "ledger.log";
  return ledger;
}
std::optional<DecisionRecord> Ledger::lookup(std::string_view fingerprint) {
  const auto it = records_.find(std::string(fingerprint));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}
void Ledger::record_hit(std::string_view fingerprint) {
  const auto it = records_.find(std::string(fingerprint));
  if (it == records_.end()) return;
  ++it->second.hits;
  ++hits_;
}
void Ledger::record_miss() { ++misses_; }
void Ledger::put_schema(const Json& document) { schemas_[schema_key_of(document)] = document; }
void Ledger::put(DecisionRecord record) { records_[record.fingerprint] = std::move(record); }
void Ledger::sync() {}

}  // namespace orvex
