// serve: the local HTTP API over the data directory's ledger.
#include <cstdio>
#include <cstdlib>

#include "main/commands.h"
#include "serve/module.h"
#include "serve/settings.h"

namespace orvex {

// Runs until the process is stopped (SIGTERM or SIGINT: exit 0 once the
// server has stopped in order) or the server fails.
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
  // Stopped in order: the ledger is closed and every reply handed out. The
  // listener's connection threads may still be ending; leaving now, without
  // the process's exit-time destructors, keeps them from meeting objects
  // already destroyed.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kExitSuccess);
}

}  // namespace orvex
