// A shared hit becomes a received record in the local ledger; a decision that
// lost the race is replaced locally by the winner's.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "shared/hit_count.h"
#include "decide/shared_copy.h"
#include "support/redis_server.h"
#include "support/run.h"

namespace orvex {
namespace {

using testkit::RedisServer;

// Follows a decision between the shared tier and the local ledger in both directions.
// take_shared_hit copies a record found in Redis into the ledger and counts it, and
// share_new_decision offers a local record and, if another was there first, puts that one in its
// place. The ledger is opened again from the same directory to check that the file agrees with
// what is in memory.
const Schema kSchema{"support.route", 1, Json{{"id", "support.route"}, {"version", 1}, {"questions", Json::object()}}};

// The fingerprint is a made-up key of 64 letters, not computed from any state. The hits and the
// state preview are filled in so that the tests can see them left behind when the record is
// received.
DecisionRecord peer_record(const std::string& source) {
  DecisionRecord record;
  record.fingerprint = std::string(64, 'a');
  record.model = "default";
  record.schema_id = "support.route";
  record.answers = Json{{"queue", Json{{"choice", "billing"}, {"confidence", 0.75}}}};
  record.confidence = 0.75;
  record.source = source;
  record.created_at = "2026-01-01T00:00:00.000Z";
  record.hits = 12;
  record.state_preview = "{\"subject\":\"refund\"}";
  return record;
}

// The server comes first because the tier is built from its address, and the tier is destroyed
// before it.
struct Fixture {
  RedisServer redis;
  testkit::Sandbox box;
  SharedTier tier{*parse_shared_settings(redis.address(), std::nullopt, std::nullopt), SharedReconnect::never,
                  nullptr};
};

TEST(SharedLocalCopy, a_shared_hit_is_stored_as_a_received_record_and_counted) {
  Fixture f;
  // A temporary tier plays the other machine and is gone after this statement, so the record
  // reaches f.tier only through Redis.
  SharedTier(*parse_shared_settings(f.redis.address(), std::nullopt, std::nullopt)).offer(kSchema.document,
                                                                                          peer_record("zarn-2"));
  Ledger ledger = Ledger::open(f.box.data);
  const auto taken = take_shared_hit(f.tier, ledger, kSchema, "default", std::string(64, 'a'));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->source, "zarn-2");
  // The peer's 12 hits are not taken over. The returned record shows zero, while the ledger's own
  // copy below shows 1 for this use.
  EXPECT_EQ(taken->hits, 0u);
  EXPECT_FALSE(taken->state_preview);
  EXPECT_FALSE(taken->last_hit_at);
  EXPECT_EQ(taken->answers, peer_record("").answers);
  EXPECT_EQ(taken->confidence, 0.75);

  EXPECT_EQ(ledger.hits(), 1u);
  EXPECT_EQ(ledger.misses(), 0u);
  EXPECT_EQ(ledger.lookup(std::string(64, 'a'))->hits, 1u);
  // Kept in the data directory as a count of its own, beside the ledger's total of hits.
  EXPECT_EQ(shared_hits(f.box.data), 1u);

  // Read back from the file: schema, put, hit; a second shared hit adds no schema line.
  Ledger again = Ledger::open(f.box.data);
  EXPECT_EQ(again.ops(), 3u);
  EXPECT_EQ(again.schemas().size(), 1u);
}

TEST(SharedLocalCopy, a_shared_miss_leaves_the_ledger_untouched) {
  Fixture f;
  Ledger ledger = Ledger::open(f.box.data);
  EXPECT_FALSE(take_shared_hit(f.tier, ledger, kSchema, "default", std::string(64, 'b')));
  // Opening a ledger does not create the file, so its absence shows that the failed lookup wrote
  // nothing, not even a miss.
  EXPECT_FALSE(std::filesystem::exists(f.box.data / "ledger.log"));
  EXPECT_EQ(shared_hits(f.box.data), 0u);
}

TEST(SharedLocalCopy, the_loser_of_a_race_keeps_the_winners_answer) {
  Fixture f;
  SharedTier(*parse_shared_settings(f.redis.address(), std::nullopt, std::nullopt)).offer(kSchema.document,
                                                                                          peer_record("winner"));
  Ledger ledger = Ledger::open(f.box.data);
  DecisionRecord ours = peer_record("loser");
  ours.answers = Json{{"queue", Json{{"choice", "sales"}}}};
  // Our answer is stored locally before it is offered, so for the loser share_new_decision has to
  // replace an existing record, both in memory and on disk.
  ledger.put(ours);
  const auto kept = share_new_decision(f.tier, ledger, kSchema, ours);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->source, "winner");
  EXPECT_EQ(ledger.lookup(ours.fingerprint)->source, "winner");
  EXPECT_EQ(Ledger::open(f.box.data).lookup(ours.fingerprint)->answers, peer_record("").answers);
}

TEST(SharedLocalCopy, the_first_writer_keeps_its_own_answer) {
  Fixture f;
  Ledger ledger = Ledger::open(f.box.data);
  const DecisionRecord ours = peer_record("first");
  ledger.put(ours);
  // An empty result means our own answer stands. The single operation in the file is the put
  // above, so nothing was written a second time.
  EXPECT_FALSE(share_new_decision(f.tier, ledger, kSchema, ours));
  EXPECT_EQ(ledger.lookup(ours.fingerprint)->source, "first");
  EXPECT_EQ(Ledger::open(f.box.data).ops(), 1u);
}

}  // namespace
}  // namespace orvex
