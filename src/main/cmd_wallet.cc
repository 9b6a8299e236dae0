// wallet: the account's balance at the hosted catalogue, and deposits.
#include <iostream>

#include "main/catalogue.h"
#include "main/commands.h"

namespace orvex {

int cmd_wallet(const Context& ctx) {
  const auto& words = ctx.args.positional;
  if (words.size() >= 2 && words[1] == "deposit") {
    const auto amount = words.size() >= 3 ? parse_int64(words[2]) : std::nullopt;
    if (!amount) fail("usage: orvex wallet deposit <micros>");
    // One key for this deposit, so a service that sees it twice credits it once.
    const Json body = request_or_fail(ctx.config.hosted, "POST", "/v1/wallet/deposit", Json{{"micros", *amount}},
                                      {.idempotency_key = new_idempotency_key()});
    std::cout << "balance " << money_member(body, "balance_micros") << "\n";
    return kExitSuccess;
  }
  const Json body = request_or_fail(ctx.config.hosted, "GET", "/v1/wallet");
  std::cout << string_or(body, "account", "?") << ": " << money_member(body, "balance_micros") << "\n";
  return kExitSuccess;
}

}  // namespace orvex
