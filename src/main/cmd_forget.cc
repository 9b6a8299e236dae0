// forget: removes decisions from the ledger for good — one state's, one
// fingerprint's, or a whole schema's — and, with a shared tier, from the tier
// too, so that another machine does not bring them back. Exit 3 when nothing
// matched.
#include <charconv>
#include <chrono>
#include <thread>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "canon/fingerprint.h"
#include "main/commands.h"
#include "shared/forget.h"
#include "store/ledger.h"

namespace orvex {
namespace {

constexpr std::chrono::seconds kLongestRewriteWait{120};

// "--schema <id[@v]>" for --all: the id, and the version when one is given.
// The schema need not be defined any more: its decisions may outlive its file.
struct SchemaSelector {
  std::string id;
  std::optional<std::int64_t> version;
};

SchemaSelector schema_selector(const std::string& reference) {
  const auto at = reference.rfind('@');
  if (at == std::string::npos) return {reference, std::nullopt};
  const std::string_view digits = std::string_view(reference).substr(at + 1);
  std::int64_t version = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    fail("--schema " + reference + ": \"" + std::string(digits) + "\" is not a schema version");
  }
  return {reference.substr(0, at), version};
}

// The fingerprints the arguments select, checked before anything is touched.
struct Selection {
  std::vector<std::string> fingerprints;  // for --fingerprint and --state
  std::optional<SchemaSelector> all;      // for --all
  std::optional<std::string> model;       // --all only: decisions of this model
};

Selection selection_of(const Context& ctx) {
  const Args& args = ctx.args;
  const bool by_fingerprint = args.flag("fingerprint");
  const bool all = args.flag("all");
  if (by_fingerprint && (all || args.flag("schema") || args.flag("state"))) {
    fail("--fingerprint selects one decision on its own: leave out --schema, --state and --all");
  }
  if (by_fingerprint) {
    const auto value = args.opt("fingerprint");
    if (!value || !is_fingerprint(*value)) fail("--fingerprint needs 64 lower-case hexadecimal digits");
    return Selection{{*value}, std::nullopt, std::nullopt};
  }
  if (all) {
    const auto reference = args.opt("schema");
    if (!reference) fail("--all needs --schema <id[@v]>");
    if (args.flag("state")) fail("--all forgets every decision of the schema: leave out --state");
    return Selection{{}, schema_selector(*reference), args.opt("model")};
  }
  if (!args.flag("schema") && !args.flag("state")) {
    fail("nothing selected: give --schema <id[@v]> --state <file|->, --fingerprint <fingerprint> or --schema <id> --all");
  }
  const std::string& model = configured_model(ctx);
  const Schema schema = schema_from_args(args, ctx.config.data_dir);
  const Json state = read_state(args.opt("state"));
  return Selection{{fingerprint(model, schema, state)}, std::nullopt, std::nullopt};
}

std::vector<std::string> schema_decisions(Ledger& ledger, const SchemaSelector& schema,
                                          const std::optional<std::string>& model) {
  std::vector<std::string> found;
  for (const auto& [fingerprint, record] : ledger.records()) {
    if (record.schema_id != schema.id) continue;
    if (schema.version && record.schema_version != *schema.version) continue;
    if (model && record.model != *model) continue;
    found.push_back(fingerprint);
  }
  return found;
}

// Waits for the rewrite the forget set off and takes it in. Should a server
// have started one of its own first (its thread then holds the file this one
// waits for, until the server takes its own in at its next change), the wait
// ends after a while: the forget lines stand, and that rewrite carries them.
void wait_for_rewrite(Ledger& ledger) {
  const auto until = std::chrono::steady_clock::now() + kLongestRewriteWait;
  while (ledger.rewriting() && std::chrono::steady_clock::now() < until) {
    ledger.finish_rewrite(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ledger.finish_rewrite(false);
}

}  // namespace

int cmd_forget(const Context& ctx) {
  Selection selection = selection_of(ctx);
  const std::optional<SharedSettings> shared = shared_settings_or_warn(ctx.config);
  // The rewrite that follows the forget lines is written beside this thread
  // and taken in under the lock with only what came meanwhile, as a server
  // rewrites: a server running on the same data directory keeps answering
  // (and appending) while the file is written.
  Ledger ledger = Ledger::open(ctx.config.data_dir, LedgerOptions{.rewrite = RewriteMode::beside});
  if (selection.all) selection.fingerprints = schema_decisions(ledger, *selection.all, selection.model);

  // The tier first: a decision forgotten here and still in the tier would be
  // copied back by the next miss of any reader.
  std::optional<std::uint64_t> tier_held;
  if (shared) {
    auto deleted = delete_shared_decisions(*shared, selection.fingerprints);
    if (deleted) {
      tier_held = *deleted;
    } else {
      std::cerr << "orvex: warning: shared tier not reached, its copies stay: " << deleted.error() << '\n';
    }
  }
  const std::vector<std::string> forgotten = ledger.forget(selection.fingerprints);
  wait_for_rewrite(ledger);
  const bool anything = !forgotten.empty() || tier_held.value_or(0) > 0;

  if (ctx.args.flag("json")) {
    Json out = {{"forgot", forgotten.size()}, {"fingerprints", forgotten}};
    if (tier_held) out["shared"] = *tier_held;
    std::cout << compact(out) << '\n';
  } else if (!anything) {
    std::cout << "nothing to forget\n";
  } else {
    std::cout << "forgot " << forgotten.size() << " decision(s)\n";
    if (tier_held) std::cout << "shared tier: " << *tier_held << " deleted\n";
  }
  return anything ? kExitSuccess : kExitMiss;
}

}  // namespace orvex
