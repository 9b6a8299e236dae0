// decide and recall: answer a schema for a state from the ledger; decide asks
// the configured backend on a miss, recall never does and exits 3 instead.
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "backends/decide.h"
#include "canon/fingerprint.h"
#include "main/commands.h"
#include "store/ledger.h"

namespace orvex {
namespace {

// The shortest decimal that reads back as the same double, always in plain
// positional form (never 1e-07), and without a decimal point for whole numbers.
// `chars_format::fixed` without a precision gives exactly that.
std::string confidence_text(const std::optional<double>& confidence) {
  if (!confidence) return "—";
  char buffer[512];  // enough for any double in positional form
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *confidence, std::chars_format::fixed);
  if (error != std::errc{}) return "—";
  return std::string(buffer, end);
}

// Twelve characters are enough for a person to tell fingerprints apart.
std::string short_fingerprint(std::string_view fingerprint) {
  return std::string(fingerprint.substr(0, 12)) + "…";
}

}  // namespace

int cmd_decide(const Context& ctx) {
  const Schema schema = schema_from_args(ctx.args);
  const Json state = read_state(ctx.args.opt("state"));
  Ledger ledger = Ledger::open(ctx.data_dir);

  const auto shared = open_shared_tier(ctx, SharedReconnect::never);
  auto outcome = decide_cached(ledger, schema, state, ctx.model, shared.get());
  if (!outcome) fail(outcome.error());

  if (ctx.args.flag("json")) {
    Json out = Json::object();
    out["answers"] = outcome->answers;
    out["cached"] = outcome->cached;
    out["confidence"] = outcome->confidence ? Json(*outcome->confidence) : Json(nullptr);
    out["fingerprint"] = outcome->fingerprint;
    out["hit"] = outcome->cached;
    out["source"] = outcome->source;
    std::cout << compact(out) << '\n';
    return 0;
  }
  // "HIT  " and "miss " have the same width, so the source lines up in both.
  std::cout << (outcome->cached ? "HIT  " : "miss ") << outcome->source << "  conf="
            << confidence_text(outcome->confidence) << '\n'
            << compact(outcome->answers) << '\n';
  return 0;
}

int cmd_recall(const Context& ctx) {
  const Schema schema = schema_from_args(ctx.args);
  const Json state = read_state(ctx.args.opt("state"));
  Ledger ledger = Ledger::open(ctx.data_dir);

  const auto shared = open_shared_tier(ctx, SharedReconnect::never);
  const RecallOutcome outcome = recall_cached(ledger, schema, state, ctx.model, shared.get());
  const Fingerprint& key = outcome.fingerprint;
  const auto& record = outcome.record;
  const bool json = ctx.args.flag("json");

  if (!record) {
    if (json) {
      Json out = Json::object();
      out["fingerprint"] = key;
      out["hit"] = false;
      std::cout << compact(out) << '\n';
    } else {
      std::cout << "miss " << short_fingerprint(key) << '\n';
    }
    return 3;
  }

  if (json) {
    Json out = Json::object();
    out["answers"] = record->answers;
    out["fingerprint"] = key;
    out["hit"] = true;
    out["source"] = record->source;
    std::cout << compact(out) << '\n';
  } else {
    std::cout << "HIT " << record->source << '\n' << compact(record->answers) << '\n';
  }
  return 0;
}

}  // namespace orvex
