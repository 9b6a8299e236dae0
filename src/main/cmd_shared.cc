// The shared tier in the commands: the tier decide and recall use, the
// settings serve keeps one with, publish --shared and the line of `stats`.

#include <cstdio>
#include <iostream>
#include <memory>

#include "main/commands.h"
#include "main/progress.h"
#include "shared/hit_count.h"
#include "shared/tier.h"
#include "store/ledger.h"

namespace orvex {

std::optional<SharedSettings> shared_settings_or_warn(const Config& config) {
  if (!config.shared) return std::nullopt;
  if (!*config.shared) {
    // A shared tier that cannot be used is a miss like any other fault.
    warn_once_on_stderr("shared tier not used: " + config.shared->error());
    return std::nullopt;
  }
  return **config.shared;
}

std::unique_ptr<SharedTier> open_shared_tier(const Config& config, SharedReconnect reconnect) {
  auto settings = shared_settings_or_warn(config);
  if (!settings) return nullptr;
  return std::make_unique<SharedTier>(std::move(*settings), reconnect);
}

int publish_shared(const Context& ctx) {
  const auto& shared = ctx.config.shared;
  if (!shared) fail("publish --shared needs ORVEX_SHARED (redis://… or unix://…)");
  if (!*shared) fail(shared->error());
  const SharedSettings& settings = **shared;
  Ledger ledger = Ledger::open(ctx.config.data_dir);
  // On a terminal only; a pipe or a file gets the summary alone.
  TerminalProgress progress("pushing");
  const auto schema_id = ctx.args.opt("schema");
  const auto schemas = ledger.schemas();
  const auto records = ledger.records();
  const auto tally = push_decisions(settings, {schemas, records}, schema_id,
                                 [&progress](std::uint64_t done, std::uint64_t total) { progress.show(done, total); });
  progress.clear();
  if (!tally) {
    fail(tally.error().message + " — " + std::to_string(tally.error().tally.pushed) + " pushed, " +
         std::to_string(tally.error().tally.already_there) + " already there before it");
  }
  std::cout << "shared tier " << shown_address(settings) << ": " << tally->pushed << " pushed, "
            << tally->already_there << " already there";
  if (tally->left_out > 0) {
    std::cout << ", " << tally->left_out << " decision(s) kept here";
    if (!tally->other_documents.empty()) {
      std::cout << " (the tier holds another document for";
      for (const std::string& key : tally->other_documents) std::cout << " " << key;
      std::cout << ")";
    }
  }
  if (schema_id) std::cout << " (schema " << *schema_id << " only)";
  std::cout << "\n";
  return kExitSuccess;
}

std::string shared_stats_line(const Config& config) {
  if (!config.shared) return "";
  if (!*config.shared) return "  shared     not usable: " + config.shared->error() + "\n";
  // Quiet: the line itself says whether the tier answers.
  SharedTier tier(**config.shared, SharedReconnect::never, nullptr);
  const auto answered = tier.ping();
  const std::uint64_t taken = shared_hits(config.data_dir);
  return "  shared     " + tier.address() + (answered ? "  reachable" : "  unreachable (" + answered.error() + ")") +
         "  ·  " + std::to_string(taken) + (taken == 1 ? " shared hit" : " shared hits") + "\n";
}

}  // namespace orvex
