#include "store/stats.h"

// Placeholder until statistics land.
namespace orvex {

LedgerStats stats(const Ledger& ledger) {
  LedgerStats s;
  s.decisions = ledger.records().size();
  s.schemas = ledger.schemas().size();
  s.hits = ledger.hits();
  s.misses = ledger.misses();
  return s;
}

}  // namespace orvex
