// The command handlers. Each returns the process's exit code or ends it
// through fail().
#pragma once

#include "main/cli.h"

namespace orvex {

int cmd_decide(const Context& ctx);   // decide
int cmd_recall(const Context& ctx);   // recall
int cmd_demo(const Context& ctx);     // demo
int cmd_serve(const Context& ctx);    // serve
int cmd_publish(const Context& ctx);  // picks one of the publish modes below
int cmd_add(const Context& ctx);      // add
int cmd_use(const Context& ctx);      // use
int cmd_replay(const Context& ctx);   // replay
int cmd_schemas(const Context& ctx);  // schemas
int cmd_stats(const Context& ctx);    // stats
int cmd_market(const Context& ctx);   // market
int cmd_usage(const Context& ctx);    // usage
int cmd_earnings(const Context& ctx); // earnings
int cmd_wallet(const Context& ctx);   // wallet [deposit <micros>]

// The modes of publish, in the order they are tested.
int publish_cases(const Context& ctx);   // --cases
int publish_remote(const Context& ctx);  // --remote
int publish_price(const Context& ctx);   // --price
int publish_local(const Context& ctx);   // none of them

}  // namespace orvex
