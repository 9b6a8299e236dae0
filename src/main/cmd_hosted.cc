#include "main/commands.h"

namespace orvex {

int publish_remote(const Context&) { fail("publish_remote: not built yet"); }
int publish_price(const Context&) { fail("publish_price: not built yet"); }
int cmd_use(const Context&) { fail("cmd_use: not built yet"); }
int cmd_market(const Context&) { fail("cmd_market: not built yet"); }
int cmd_usage(const Context&) { fail("cmd_usage: not built yet"); }
int cmd_earnings(const Context&) { fail("cmd_earnings: not built yet"); }
int cmd_wallet(const Context&) { fail("cmd_wallet: not built yet"); }

}  // namespace orvex
