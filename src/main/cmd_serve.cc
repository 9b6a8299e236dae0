#include "main/commands.h"
#include "serve/serve.h"

namespace orvex {

// Runs until the process is stopped; returns only when the server fails.
int cmd_serve(const Context& ctx) {
  const auto shared = open_shared_tier(ctx, SharedReconnect::with_backoff);
  const auto served =
      serve(ServeOptions{ctx.args.opt("port"), ctx.args.opt("host")}, ctx.data_dir, ctx.model, shared.get());
  if (!served) fail(served.error());
  return 0;
}

}  // namespace orvex
