// stats, schemas and replay: read-only reports on the cache of the data
// directory. None of them asks a backend or writes to the ledger.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "canon/canon.h"
#include "canon/fingerprint.h"
#include "main/commands.h"
#include "store/ledger.h"
#include "store/stats.h"

namespace orvex {
namespace {

std::string fixed_digits(double value, int digits) {
  char buffer[512];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  return error == std::errc{} ? std::string(buffer, end) : std::string("?");
}

struct Mismatch {
  std::string fingerprint;
  Json expected;
  Json stored;
};

}  // namespace

int cmd_stats(const Context& ctx) {
  const Ledger ledger = Ledger::open(ctx.data_dir);
  const LedgerStats figures = stats(ledger);
  std::cout << "orvex stats  [memlog]\n"
            << "  decisions  " << figures.decisions << '\n'
            << "  schemas    " << figures.schemas << '\n'
            << "  hits       " << figures.hits << '\n'
            << "  misses     " << figures.misses << '\n'
            << "  hit rate   " << fixed_digits(figures.hit_rate * 100, 1) << "%\n"
            << "  saved      ~$" << fixed_digits(figures.est_saved_usd, 4) << '\n'
            << shared_stats_line(ctx);
  if (!figures.top.empty()) {
    std::cout << "  top schemas:\n";
    for (const SchemaTally& tally : figures.top) {
      std::cout << "    " << tally.schema_id << "  " << tally.decisions << " decisions, " << tally.hits << " hits\n";
    }
  }
  return 0;
}

int cmd_schemas(const Context& ctx) {
  const Ledger ledger = Ledger::open(ctx.data_dir);

  // The ledger's documents were never validated: a missing or odd id is the
  // empty text, a missing or odd version is 1, as in their schema keys.
  std::vector<std::pair<std::string, std::int64_t>> used;
  used.reserve(ledger.schemas().size());
  for (const auto& [key, document] : ledger.schemas()) {
    const Json* version = member(document, "version");
    used.emplace_back(string_or(document, "id", ""), version ? as_int64(*version).value_or(1) : 1);
  }
  // std::string compares bytes as unsigned values, so a prefix sorts first.
  std::sort(used.begin(), used.end());
  for (const auto& [id, version] : used) std::cout << id << '@' << version << '\n';

  const std::vector<Schema> defined = load_schemas();
  if (defined.empty()) return 0;
  std::cout << "\ndefined (not yet used):\n";
  for (const Schema& schema : defined) std::cout << "  " << schema_key(schema) << '\n';
  return 0;
}

int cmd_replay(const Context& ctx) {
  const Schema schema = schema_from_args(ctx.args);
  const std::vector<Json> cases = read_cases(ctx.args.opt("cases"));
  Ledger ledger = Ledger::open(ctx.data_dir);

  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::vector<Mismatch> mismatches;
  for (const Json& entry : cases) {
    const Json* state_member = member(entry, "state");
    const Json* answers_member = member(entry, "answers");
    const Json state = state_member ? *state_member : Json(nullptr);
    const Json expected = answers_member ? *answers_member : Json::object();

    const Fingerprint key = fingerprint(ctx.model, schema, state);
    // A plain lookup: replay counts nothing in the ledger and writes nothing.
    const auto record = ledger.lookup(key);
    if (!record) {
      ++misses;
      continue;
    }
    ++hits;
    if (canonical_json(record->answers) != canonical_json(expected)) {
      mismatches.push_back({key, expected, record->answers});
    }
  }

  std::cout << "replay " << schema_key(schema) << ": " << hits << '/' << cases.size() << " hit, " << misses
            << " miss, " << mismatches.size() << " mismatch\n";
  for (const Mismatch& mismatch : mismatches) {
    std::cout << "  ✗ " << mismatch.fingerprint.substr(0, 12) << "…  expected " << compact(mismatch.expected)
              << " got " << compact(mismatch.stored) << '\n';
  }
  return mismatches.empty() ? 0 : 2;
}

}  // namespace orvex
