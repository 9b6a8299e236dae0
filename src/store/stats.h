// Figures about a ledger: counts, hit rate, estimated savings, top schemas.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/ledger.h"

namespace orvex {

struct SchemaTally {
  std::string schema_id;
  std::uint64_t decisions = 0;
  std::uint64_t hits = 0;
};

struct LedgerStats {
  std::vector<SchemaTally> top;  // at most 8, most hits first
  std::uint64_t decisions = 0;
  std::uint64_t schemas = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  double hit_rate = 0;
  double est_saved_usd = 0;
};

// Dollars one hit saves when nothing else is configured.
inline constexpr double kDefaultCostPerHit = 0.0002;

// Computed afresh from the open ledger, each hit saving cost_per_hit_usd.
// Never fails.
LedgerStats stats(Ledger& ledger, double cost_per_hit_usd);

}  // namespace orvex
