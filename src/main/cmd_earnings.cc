// earnings: the account's earnings at the hosted catalogue, as the service gives them.
#include <iostream>

#include "main/catalogue.h"
#include "main/commands.h"

namespace orvex {

int cmd_earnings(const Context& ctx) {
  std::cout << compact(request_or_fail(ctx.config.hosted, "GET", "/v1/earnings")) << "\n";
  return kExitSuccess;
}

}  // namespace orvex
