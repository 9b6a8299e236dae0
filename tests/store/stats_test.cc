// Figures about a ledger: totals, hit rate, savings and the schemas that
// answered most.
#include <gtest/gtest.h>

#include "ledger_fixture.h"
#include "store/stats.h"

namespace orvex {
namespace {

using testkit::fingerprint;
using testkit::make_record;
using testkit::make_schema;

// Members are built in order and destroyed in reverse, so the sandbox must stay declared before
// the ledger, which opens from sandbox.data and has to be gone before its directory is.
class StatsTest : public ::testing::Test {
 protected:
  testkit::Sandbox sandbox;
  Ledger ledger = Ledger::open(sandbox.data);
};

TEST_F(StatsTest, empty_ledger_gives_zeros) {
  const LedgerStats s = stats(ledger, kDefaultCostPerHit);
  EXPECT_TRUE(s.top.empty());
  EXPECT_EQ(s.decisions + s.schemas + s.hits + s.misses, 0u);
  // With no hits and no misses a plain quotient would be 0/0. NaN equals nothing, so this check
  // demands a defined zero.
  EXPECT_EQ(s.hit_rate, 0.0);
  EXPECT_EQ(s.est_saved_usd, 0.0);
}

TEST_F(StatsTest, hit_rate_and_default_savings) {
  ledger.put(make_record(1));
  for (int i = 0; i < 3; ++i) ledger.record_hit(fingerprint(1));
  ledger.record_miss();
  const LedgerStats s = stats(ledger, kDefaultCostPerHit);
  EXPECT_EQ(s.hits, 3u);
  EXPECT_EQ(s.misses, 1u);
  // Three hits out of 3 + 1 lookups give 0.75, which binary floating point holds exactly, so an
  // exact comparison is fair.
  EXPECT_EQ(s.hit_rate, 0.75);
  EXPECT_EQ(s.est_saved_usd, 3 * 0.0002);
  ASSERT_EQ(s.top.size(), 1u);
  EXPECT_EQ(s.top[0].schema_id, "support.route");
  EXPECT_EQ(s.top[0].decisions, 1u);
  EXPECT_EQ(s.top[0].hits, 3u);
}

TEST_F(StatsTest, savings_are_hits_times_the_cost_per_hit) {
  // Writing a counters line straight into the ledger's file gives 150 hits without any record. The
  // ledger is already open, so sync has to read the new text in.
  testkit::write_text(ledger.path(), "{\"t\":\"counters\",\"hits\":150,\"misses\":0}\n");
  ledger.sync();
  // The cost is not clamped: -1.0 must give -150 and 0.0 must give 0.
  for (const double cost : {0.0002, 0.01, 200.0, -1.0, 0.0}) {
    EXPECT_DOUBLE_EQ(stats(ledger, cost).est_saved_usd, 150 * cost) << cost;
  }
}

TEST_F(StatsTest, top_lists_eight_schemas_by_hits) {
  // Ten schema ids whose records have 10, 9, ... 1 hits, added in scrambled order,
  // plus two ids tied at 4 hits.
  std::uint64_t n = 0;
  for (const int hits : {3, 7, 1, 10, 5, 2, 9, 6, 8, 4}) {
    const std::string id = "schema." + std::to_string(hits);
    // n numbers the records from 1, so fingerprint(n) below names the record just put.
    ledger.put(make_record(++n, id));
    for (int i = 0; i < hits; ++i) ledger.record_hit(fingerprint(n));
  }
  ledger.put(make_record(++n, "schema.4b"));
  for (int i = 0; i < 4; ++i) ledger.record_hit(fingerprint(n));
  ledger.put(make_record(++n, "schema.10"));  // a second record of the top schema, never hit

  const LedgerStats s = stats(ledger, kDefaultCostPerHit);
  // Eleven ids compete for eight places, so those with 3, 2 and 1 hits drop out. The tie at 4 hits
  // fills the last two places, with schema.4 ahead of schema.4b.
  ASSERT_EQ(s.top.size(), 8u);
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"schema.10", 10}, {"schema.9", 9}, {"schema.8", 8}, {"schema.7", 7},
      {"schema.6", 6},   {"schema.5", 5}, {"schema.4", 4}, {"schema.4b", 4}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(s.top[i].schema_id, expected[i].first) << i;
    EXPECT_EQ(s.top[i].hits, expected[i].second) << i;
  }
  EXPECT_EQ(s.top[0].decisions, 2u);
  EXPECT_EQ(s.decisions, 12u);
}

TEST_F(StatsTest, versions_share_a_tally_but_count_as_two_schemas) {
  ledger.put_schema(make_schema("a", 1));
  ledger.put_schema(make_schema("a", 2));
  ledger.put(make_record(1, "a", 1));
  ledger.put(make_record(2, "a", 2));
  const LedgerStats s = stats(ledger, kDefaultCostPerHit);
  EXPECT_EQ(s.schemas, 2u);
  EXPECT_EQ(s.decisions, 2u);
  // The tally goes by id alone, so both versions of "a" fall into one row, while the schema count
  // above keeps them apart.
  ASSERT_EQ(s.top.size(), 1u);
  EXPECT_EQ(s.top[0].decisions, 2u);
}

TEST_F(StatsTest, replaced_record_loses_its_hits_but_the_total_keeps_them) {
  ledger.put(make_record(1));
  for (int i = 0; i < 5; ++i) ledger.record_hit(fingerprint(1));
  // The same fingerprint replaces the record, and the new one starts with no hits of its own.
  ledger.put(make_record(1));
  const LedgerStats s = stats(ledger, kDefaultCostPerHit);
  EXPECT_EQ(s.hits, 5u);
  ASSERT_EQ(s.top.size(), 1u);
  EXPECT_EQ(s.top[0].hits, 0u);
}

TEST_F(StatsTest, figures_survive_a_rewrite_and_reopen) {
  for (std::uint64_t n = 0; n < 40; ++n) ledger.put(make_record(n, "schema." + std::to_string(n % 11)));
  for (std::uint64_t n = 0; n < 120; ++n) ledger.record_hit(fingerprint(n % 13));
  for (int i = 0; i < 7; ++i) ledger.record_miss();
  ASSERT_LT(ledger.ops(), 40u + 120u + 7u);  // rewritten on the way

  const auto figures = [](const LedgerStats& s) {
    std::string text = std::to_string(s.decisions) + " " + std::to_string(s.schemas) + " " + std::to_string(s.hits) +
                       " " + std::to_string(s.misses) + " " + std::to_string(s.hit_rate) + " " +
                       std::to_string(s.est_saved_usd);
    for (const auto& t : s.top) text += " " + t.schema_id + ":" + std::to_string(t.decisions) + ":" + std::to_string(t.hits);
    return text;
  };
  Ledger reopened = Ledger::open(sandbox.data);
  EXPECT_EQ(figures(stats(reopened, kDefaultCostPerHit)), figures(stats(ledger, kDefaultCostPerHit)));
}

}  // namespace
}  // namespace orvex
