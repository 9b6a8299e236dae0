// usage: the account's usage at the hosted catalogue, as the service gives them.
#include <iostream>

#include "main/catalogue.h"
#include "main/commands.h"

namespace orvex {

int cmd_usage(const Context& ctx) {
  std::cout << compact(request_or_fail(ctx.config.hosted, "GET", "/v1/usage")) << "\n";
  return kExitSuccess;
}

}  // namespace orvex
