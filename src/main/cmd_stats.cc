// stats: figures about the data directory's cache. Reads only.
#include <iostream>

#include "main/commands.h"
#include "store/ledger.h"
#include "store/stats.h"
#include "util/decimal.h"

namespace orvex {

// Takes one set of figures from the ledger, prints them as aligned lines, then lists the top
// schemas; an unreachable shared tier only changes its own line, not the exit code.
int cmd_stats(const Context& ctx) {
  Ledger ledger = Ledger::open(ctx.config.data_dir);
  const LedgerStats figures = stats(ledger, ctx.config.cost_per_hit_usd);
  // The hit rate is a fraction, so 0.25 prints as 25.0%. The shared line brings its own line feed
  // and is empty without a configured tier, so none is added here.
  std::cout << "orvex stats  [memlog]\n"
            << "  decisions  " << figures.decisions << '\n'
            << "  schemas    " << figures.schemas << '\n'
            << "  hits       " << figures.hits << '\n'
            << "  misses     " << figures.misses << '\n'
            << "  hit rate   " << fixed_decimal(figures.hit_rate * 100, 1) << "%\n"
            << "  saved      ~$" << fixed_decimal(figures.est_saved_usd, 4) << '\n'
            << shared_stats_line(ctx.config);
  // Without this check an empty list would leave a bare heading.
  if (!figures.top.empty()) {
    std::cout << "  top schemas:\n";
    for (const SchemaTally& tally : figures.top) {
      std::cout << "    " << tally.schema_id << "  " << tally.decisions << " decisions, " << tally.hits << " hits\n";
    }
  }
  return kExitSuccess;
}

}  // namespace orvex
