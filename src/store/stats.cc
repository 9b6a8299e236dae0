/*
 * Turns an open ledger into its summary figures in one pass over the records plus the ledger's own
 * counters. The per-schema hits are summed from the records, while the overall hits and misses
 * come from the counters.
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

LedgerStats stats(const Ledger& ledger, double cost_per_hit_usd) {
  std::unordered_map<std::string_view, SchemaTally> tallies;
  for (const auto& [fingerprint, record] : ledger.records()) {
    // Keys are views of the records' ids; the tally copies the id once, when its schema first
    // appears.
    auto [it, inserted] = tallies.try_emplace(record.schema_id);
    if (inserted) it->second.schema_id = record.schema_id;
    ++it->second.decisions;
    it->second.hits += record.hits;
  }

  LedgerStats s;
  s.top.reserve(tallies.size());
  for (auto& [id, tally] : tallies) s.top.push_back(std::move(tally));
  // Most hits first; ties by schema id, so the same ledger always prints the same way.
  std::stable_sort(s.top.begin(), s.top.end(), [](const SchemaTally& a, const SchemaTally& b) {
    return a.hits != b.hits ? a.hits > b.hits : a.schema_id < b.schema_id;
  });
  if (s.top.size() > kTopSchemas) s.top.resize(kTopSchemas);

  s.decisions = ledger.records().size();
  s.schemas = ledger.schemas().size();
  s.hits = ledger.hits();
  s.misses = ledger.misses();
  // With no lookups the rate stays 0 instead of 0/0; 3 hits and 1 miss give 0.75.
  if (s.hits != 0 || s.misses != 0) {
    s.hit_rate = static_cast<double>(s.hits) / (static_cast<double>(s.hits) + static_cast<double>(s.misses));
  }
  s.est_saved_usd = cost_per_hit_usd * static_cast<double>(s.hits);
  return s;
}

}  // namespace orvex
