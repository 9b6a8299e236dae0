// decide and recall: answer a schema for a state from the ledger; decide asks
// the configured backend on a miss, recall never does and exits 3 instead.
#include <iostream>
#include <optional>
#include <string>

#include "decide/decide.h"
#include "main/cache_policy.h"
#include "canon/fingerprint.h"
#include "main/commands.h"
#include "store/ledger.h"
#include "util/decimal.h"

namespace orvex {
namespace {

std::string confidence_text(const std::optional<double>& confidence) {
  return confidence ? positional_decimal(*confidence) : "\u2014";
}

}  // namespace

int cmd_decide(const Context& ctx) {
  (void)configured_model(ctx);  // a model that cannot be used fails before any work
  const Schema schema = schema_from_args(ctx.args, ctx.config.data_dir);
  const Json state = read_state(ctx.args.opt("state"));
  const CachePolicy policy = cache_policy_from_args(ctx.args, schema);
  Ledger ledger = Ledger::open(ctx.config.data_dir);

  const auto shared = open_shared_tier(ctx.config, SharedReconnect::never);
  auto decided = decide_with_policy(ledger, schema, state, configured_model(ctx), ctx.config.backend, policy,
                                    shared.get());
  if (!decided) fail(decided.error());
  const DecideOutcome* outcome = &decided->outcome;
  // The answer was paid for: if the ledger cannot take it, say so, while the
  // answer itself is still given.
  if (!outcome->kept.written) std::cerr << "orvex: warning: decision not kept: " << outcome->kept.what() << '\n';

  if (ctx.args.flag("json")) {
    std::cout << compact(outcome_json(*outcome, OutcomeMember::answers | OutcomeMember::cached |
                                                    OutcomeMember::confidence | OutcomeMember::fingerprint |
                                                    OutcomeMember::hit | OutcomeMember::source))
              << '\n';
    return kExitSuccess;
  }
  // "HIT  " and "miss " have the same width, so the source lines up in both.
  std::cout << (outcome->cached ? "HIT  " : "miss ") << outcome->source << "  conf="
            << confidence_text(outcome->confidence) << '\n'
            << compact(outcome->answers) << '\n';
  return kExitSuccess;
}

int cmd_recall(const Context& ctx) {
  (void)configured_model(ctx);  // a model that cannot be used fails before any work
  const Schema schema = schema_from_args(ctx.args, ctx.config.data_dir);
  const Json state = read_state(ctx.args.opt("state"));
  const CachePolicy policy{.max_age = cache_policy_from_args(ctx.args, schema).max_age};  // no refresh here
  Ledger ledger = Ledger::open(ctx.config.data_dir);

  const auto shared = open_shared_tier(ctx.config, SharedReconnect::never);
  const PolicyOutcome recalled = recall_with_policy(ledger, schema, state, configured_model(ctx), policy, shared.get());
  const DecideOutcome& outcome = recalled.outcome;
  const bool json = ctx.args.flag("json");
  if (!outcome.cached) {
    if (json) {
      Json missed = outcome_json(outcome, OutcomeMember::fingerprint | OutcomeMember::hit);
      if (recalled.stale) missed["stale"] = true;  // an answer is stored, but too old to count
      std::cout << compact(missed) << '\n';
    } else {
      std::cout << "miss " << short_fingerprint(outcome.fingerprint) << '\n';
    }
    return kExitMiss;
  }
  if (json) {
    std::cout << compact(outcome_json(outcome, OutcomeMember::answers | OutcomeMember::fingerprint |
                                                   OutcomeMember::hit | OutcomeMember::source))
              << '\n';
  } else {
    std::cout << "HIT " << outcome.source << '\n' << compact(outcome.answers) << '\n';
  }
  return kExitSuccess;
}

}  // namespace orvex
