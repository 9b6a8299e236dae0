// serve: the local HTTP API over the data directory's ledger.
#include "main/commands.h"
#include "serve/module.h"
#include "serve/settings.h"

namespace orvex {

// Runs until the process is stopped; returns only when the server fails.
int cmd_serve(const Context& ctx) {
  (void)configured_model(ctx);  // a model that cannot be used fails before any work
  if (ctx.config.serve.problem) fail(*ctx.config.serve.problem);
  if (ctx.config.backend.timeout_problem) fail(*ctx.config.backend.timeout_problem);
  if (const auto loop = upstream_loop(ctx.config.serve, ctx.config.backend)) fail(*loop);
  const DecisionService service{.data_dir = ctx.config.data_dir,
                                .default_model = configured_model(ctx),
                                .backend = ctx.config.backend,
                                .cost_per_hit_usd = ctx.config.cost_per_hit_usd,
                                .shared = shared_settings_or_warn(ctx.config)};
  const auto served = serve_from_module(ctx.config.serve, service);
  if (!served) fail(served.error());
  return kExitSuccess;
}

}  // namespace orvex
