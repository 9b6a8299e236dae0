// The command table: every command, the function that runs it and the file
// it lives in. Each function returns the process's exit code or ends the
// process through fail().
#pragma once

#include <span>
#include <string_view>

#include <memory>
#include <string>

#include "main/cli.h"
#include "shared/tier.h"

namespace orvex {

int cmd_decide(const Context& ctx);    // cmd_decide.cc
int cmd_recall(const Context& ctx);    // cmd_decide.cc, beside decide
int cmd_demo(const Context& ctx);      // cmd_demo.cc
int cmd_serve(const Context& ctx);     // cmd_serve.cc
int cmd_publish(const Context& ctx);   // cmd_publish.cc, with its four modes
int cmd_add(const Context& ctx);       // cmd_add.cc
int cmd_use(const Context& ctx);       // cmd_use.cc
int cmd_replay(const Context& ctx);    // cmd_replay.cc
int cmd_schemas(const Context& ctx);   // cmd_schemas.cc
int cmd_stats(const Context& ctx);     // cmd_stats.cc
int cmd_forget(const Context& ctx);    // cmd_forget.cc
int cmd_explain(const Context& ctx);   // cmd_explain.cc
int cmd_market(const Context& ctx);    // cmd_market.cc
int cmd_usage(const Context& ctx);     // cmd_usage.cc
int cmd_earnings(const Context& ctx);  // cmd_earnings.cc
int cmd_wallet(const Context& ctx);    // cmd_wallet.cc
int cmd_version(const Context& ctx);   // cmd_version.cc
int cmd_help(const Context& ctx);      // cmd_help.cc

struct Command {
  std::string_view name;  // the first positional word
  int (*run)(const Context&);
  std::string_view file;  // under src/main/
};

// Compared exactly and in this order; the first equal entry runs.
inline constexpr Command kCommands[] = {
    {"decide", cmd_decide, "cmd_decide.cc"},       {"recall", cmd_recall, "cmd_decide.cc"},
    {"demo", cmd_demo, "cmd_demo.cc"},             {"serve", cmd_serve, "cmd_serve.cc"},
    {"publish", cmd_publish, "cmd_publish.cc"},    {"add", cmd_add, "cmd_add.cc"},
    {"use", cmd_use, "cmd_use.cc"},                {"replay", cmd_replay, "cmd_replay.cc"},
    {"schemas", cmd_schemas, "cmd_schemas.cc"},    {"stats", cmd_stats, "cmd_stats.cc"},
    {"forget", cmd_forget, "cmd_forget.cc"},       {"explain", cmd_explain, "cmd_explain.cc"},
    {"market", cmd_market, "cmd_market.cc"},       {"usage", cmd_usage, "cmd_usage.cc"},
    {"earnings", cmd_earnings, "cmd_earnings.cc"}, {"wallet", cmd_wallet, "cmd_wallet.cc"},
    {"version", cmd_version, "cmd_version.cc"},    {"help", cmd_help, "cmd_help.cc"},
    {"-h", cmd_help, "cmd_help.cc"},
};

// The shared settings, or nothing when ORVEX_SHARED is unset or (after one
// warning) wrong.
std::optional<SharedSettings> shared_settings_or_warn(const Config& config);
// The shared tier a command uses: nothing when it is not configured, or (after
// one warning) when its settings are wrong.
std::unique_ptr<SharedTier> open_shared_tier(const Config& config, SharedReconnect reconnect);
// The line `stats` prints for the shared tier; empty when it is not configured.
std::string shared_stats_line(const Config& config);
int publish_shared(const Context& ctx);  // publish --shared

}  // namespace orvex
