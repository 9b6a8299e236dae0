// The shared tier in the commands: the tier a command uses, publish --shared
// and the line `stats` shows for it.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "main/commands.h"
#include "shared/hit_count.h"
#include "shared/tier.h"
#include "store/ledger.h"
#include "util/env.h"

namespace orvex {

std::optional<std::expected<SharedSettings, std::string>> shared_config() {
  const auto address = env("ORVEX_SHARED");
  if (!address) return std::nullopt;
  const auto timeout = env("ORVEX_SHARED_TIMEOUT_MS");
  const auto prefix = env("ORVEX_SHARED_PREFIX");
  return parse_shared_settings(*address, timeout ? std::optional<std::string_view>(*timeout) : std::nullopt,
                               prefix ? std::optional<std::string_view>(*prefix) : std::nullopt);
}

std::unique_ptr<SharedTier> open_shared_tier(const Context& ctx, SharedReconnect reconnect) {
  const auto& config = ctx.shared;
  if (!config) return nullptr;
  if (!*config) {
    // A shared tier that cannot be used is a miss like any other fault.
    warn_once_on_stderr("shared tier not used: " + config->error());
    return nullptr;
  }
  return std::make_unique<SharedTier>(**config, reconnect);
}

namespace {

// "\r" progress on a terminal only; a pipe or a file gets the summary alone.
void show_progress(std::uint64_t done, std::uint64_t total) {
  std::fprintf(stderr, "\rpushing %llu/%llu…", static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(total));
  std::fflush(stderr);
}

}  // namespace

int publish_shared(const Context& ctx) {
  if (!ctx.shared) fail("publish --shared needs ORVEX_SHARED (redis://… or unix://…)");
  if (!*ctx.shared) fail(ctx.shared->error());
  const SharedSettings& settings = **ctx.shared;
  const Ledger ledger = Ledger::open(ctx.data_dir);
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const auto tally = push_ledger(settings, ledger, terminal ? show_progress : nullptr);
  if (terminal) std::fputs("\r\033[K", stderr);
  if (!tally) {
    fail(tally.error().message + " — " + std::to_string(tally.error().tally.pushed) + " pushed, " +
         std::to_string(tally.error().tally.already_there) + " already there before it");
  }
  std::cout << "shared tier " << shown_address(settings) << ": " << tally->pushed << " pushed, "
            << tally->already_there << " already there\n";
  return 0;
}

std::string shared_stats_line(const Context& ctx) {
  if (!ctx.shared) return "";
  if (!*ctx.shared) return "  shared     not usable: " + ctx.shared->error() + "\n";
  // Quiet: the line itself says whether the tier answers.
  SharedTier tier(**ctx.shared, SharedReconnect::never, nullptr);
  const std::uint64_t taken = shared_hits(ctx.data_dir);
  return "  shared     " + tier.address() + (tier.reachable() ? "  reachable" : "  unreachable") + "  ·  " +
         std::to_string(taken) + (taken == 1 ? " shared hit" : " shared hits") + "\n";
}

}  // namespace orvex
