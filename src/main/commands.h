// The command handlers. Each returns the process's exit code or ends it
// through fail().
#pragma once

#include <memory>
#include <string>

#include "main/cli.h"
#include "shared/tier.h"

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
int publish_shared(const Context& ctx);  // --shared

// The settings of the shared tier from the environment; nothing when ORVEX_SHARED is unset.
std::optional<std::expected<SharedSettings, std::string>> shared_config();
// The shared tier a command uses: nothing when it is not configured, or (after
// one warning) when its settings are wrong.
std::unique_ptr<SharedTier> open_shared_tier(const Context& ctx, SharedReconnect reconnect);
// The line `stats` prints for the shared tier; empty when it is not configured.
std::string shared_stats_line(const Context& ctx);

}  // namespace orvex
