/*
 * Builds one LedgerStats from an open ledger. The per-schema tallies are sorted and cut to the
 * leading few, while the totals are asked of the ledger itself, so schemas dropped from the list
 * still count in them.
 */
#include "store/stats.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace orvex {
namespace {

constexpr std::size_t kTopSchemas = 8;

}  // namespace

LedgerStats stats(Ledger& ledger, double cost_per_hit_usd) {
  LedgerStats s;
  for (auto& [id, totals] : ledger.schema_tallies()) s.top.push_back(SchemaTally{std::move(id), totals.decisions, totals.hits});
  // Most hits first; ties by schema id, so the same ledger always prints the same way.
  std::stable_sort(s.top.begin(), s.top.end(), [](const SchemaTally& a, const SchemaTally& b) {
    return a.hits != b.hits ? a.hits > b.hits : a.schema_id < b.schema_id;
  });
  if (s.top.size() > kTopSchemas) s.top.resize(kTopSchemas);

  s.decisions = ledger.record_count();
  s.schemas = ledger.schema_count();
  s.hits = ledger.hits();
  s.misses = ledger.misses();
  // With no hits and no misses the rate stays 0 instead of 0/0; 3 hits and 1 miss give 0.75.
  if (s.hits != 0 || s.misses != 0) {
    s.hit_rate = static_cast<double>(s.hits) / (static_cast<double>(s.hits) + static_cast<double>(s.misses));
  }
  s.est_saved_usd = cost_per_hit_usd * static_cast<double>(s.hits);
  return s;
}

}  // namespace orvex
