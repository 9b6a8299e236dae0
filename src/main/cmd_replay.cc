// replay: checks known cases against the cache, without counting or writing
// anything.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "canon/canon.h"
#include "canon/fingerprint.h"
#include "main/commands.h"
#include "store/ledger.h"

namespace orvex {
namespace {

// Replays known cases by fingerprinting each state, looking that up in the ledger and comparing
// the stored answers with the expected ones. Differences are collected during the loop and printed
// after the summary line.
struct Mismatch {
  std::string fingerprint;
  Json expected;
  Json stored;
};

}  // namespace

int cmd_replay(const Context& ctx) {
  const Schema schema = schema_from_args(ctx.args, ctx.config.data_dir);
  const std::vector<Json> cases = read_cases(ctx.args.opt("cases"));
  Ledger ledger = Ledger::open(ctx.config.data_dir);

  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::vector<Mismatch> mismatches;
  for (const Json& entry : cases) {
    const Json* state_member = member(entry, "state");
    const Json* answers_member = member(entry, "answers");
    const Json state = state_member ? *state_member : Json(nullptr);
    // A case without answers expects an empty object, so a hit on it mismatches unless the stored
    // answers are empty too.
    const Json expected = answers_member ? *answers_member : Json::object();

    const Fingerprint key = fingerprint(ctx.config.model, schema, state);
    // A plain lookup: replay counts nothing in the ledger and writes nothing.
    const auto record = ledger.lookup(key);
    if (!record) {
      ++misses;
      continue;
    }
    // Counted before the comparison, so a mismatch is also a hit: five cases with four found, one
    // of them differing, give 4/5 hit, 1 miss, 1 mismatch.
    ++hits;
    if (canonical_json(record->answers) != canonical_json(expected)) {
      mismatches.push_back({key, expected, record->answers});
    }
  }

  std::cout << "replay " << schema_key(schema) << ": " << hits << '/' << cases.size() << " hit, " << misses
            << " miss, " << mismatches.size() << " mismatch\n";
  for (const Mismatch& mismatch : mismatches) {
    std::cout << "  ✗ " << short_fingerprint(mismatch.fingerprint) << "  expected " << compact(mismatch.expected)
              << " got " << compact(mismatch.stored) << '\n';
  }
  // Misses don't affect the exit code; a run where no case is found still succeeds.
  return mismatches.empty() ? kExitSuccess : kExitFailure;
}

}  // namespace orvex
