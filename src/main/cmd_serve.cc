// serve: the local HTTP API over the data directory's ledger.
#include "main/commands.h"
#include "serve/serve.h"

namespace orvex {

// Runs until the process is stopped; returns only when the server fails.
int cmd_serve(const Context& ctx) {
  const DecisionService service{.data_dir = ctx.config.data_dir,
                                .default_model = ctx.config.model,
                                .backend = ctx.config.backend,
                                .cost_per_hit_usd = ctx.config.cost_per_hit_usd};
  const auto served = serve(ctx.config.serve, service);
  if (!served) fail(served.error());
  return kExitSuccess;
}

}  // namespace orvex
