// Seeding the shared tier from a ledger: pipelined set-if-absent, counts of
// keys pushed and already there, progress, and a server killed mid-push.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "shared/tier.h"
#include "store/ledger.h"
#include "support/redis_server.h"
#include "support/run.h"

namespace orvex {
namespace {

using testkit::RedisServer;

DecisionRecord numbered_record(int n) {
  char fingerprint[65];
  std::snprintf(fingerprint, sizeof fingerprint, "%064x", n);
  DecisionRecord record;
  record.fingerprint = fingerprint;
  record.model = "default";
  record.schema_id = n % 2 ? "support.route" : "billing.tag";
  record.answers = Json{{"n", n}};
  record.source = "mock";
  record.created_at = "2026-12-16T06:00:00.000Z";
  return record;
}

Json schema_document(const std::string& id) { return Json{{"id", id}, {"version", 1}}; }

// The push of everything a ledger holds, as publish --shared makes it.
std::expected<SharedPushTally, SharedPushFailure> push_ledger_of(
    const SharedSettings& settings, Ledger& ledger, const std::optional<std::string>& schema_id,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  const auto schemas = ledger.schemas();
  const auto records = ledger.records();
  return push_decisions(settings, {schemas, records}, schema_id, progress);
}

// A scratch ledger of `count` decisions over two schemas.
struct ScratchLedger {
  testkit::Sandbox box;
  Ledger ledger = Ledger::open(box.data);
  explicit ScratchLedger(int count) {
    ledger.put_schema(schema_document("support.route"));
    ledger.put_schema(schema_document("billing.tag"));
    for (int n = 1; n <= count; ++n) ledger.put(numbered_record(n));
  }
};

SharedSettings settings_for(const RedisServer& redis) {
  return *parse_shared_settings(redis.address(), "2000", std::nullopt);
}

TEST(SharedPush, pushes_every_decision_and_schema_once_and_counts_what_was_there) {
  RedisServer redis;
  ScratchLedger scratch(1200);
  // Another machine got one decision and one schema there first.
  redis.command({"SET", "orvex:decision:" + numbered_record(7).fingerprint, put_line(numbered_record(7))});
  const std::string billing_line = to_line(SchemaOp{schema_document("billing.tag")});
  redis.command({"SET", "orvex:schema:billing.tag@1", billing_line});

  std::vector<std::uint64_t> progress;
  const auto tally = push_ledger_of(settings_for(redis), scratch.ledger, std::nullopt,
                                 [&](std::uint64_t done, std::uint64_t total) {
                                   EXPECT_EQ(total, 1202u);
                                   progress.push_back(done);
                                 });
  ASSERT_TRUE(tally) << tally.error().message;
  EXPECT_EQ(tally->pushed, 1200u);
  EXPECT_EQ(tally->already_there, 2u);
  EXPECT_EQ(redis.command({"DBSIZE"}), "(integer) 1202");
  EXPECT_EQ(redis.command({"GET", "orvex:decision:" + numbered_record(42).fingerprint}),
            put_line(numbered_record(42)));
  // Set-if-absent: what was there stays.
  EXPECT_EQ(redis.command({"GET", "orvex:schema:billing.tag@1"}), billing_line);
  ASSERT_GE(progress.size(), 3u);  // in batches, not one key at a time
  EXPECT_EQ(progress.back(), 1202u);

  const auto again = push_ledger_of(settings_for(redis), scratch.ledger, std::nullopt, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pushed, 0u);
  EXPECT_EQ(again->already_there, 1202u);
}

// Only one schema's document and decisions with --schema; and decisions made
// under a document the tier holds another version of stay on this machine,
// where another machine could otherwise take them for answers to its questions.
TEST(SharedPush, pushes_only_the_chosen_schema_and_never_under_another_document) {
  struct Case {
    const char* name;
    std::optional<std::string> schema_id;
    std::optional<std::string> tier_route_document;  // what the tier holds for support.route@1 beforehand
    std::uint64_t pushed, already_there, left_out;
    std::vector<std::string> other_documents;
    std::string dbsize;
  };
  const std::string other = to_line(SchemaOp{Json{{"id", "support.route"}, {"version", 1}, {"salt", "x"}}});
  const Case cases[] = {
      {"one schema", "billing.tag", std::nullopt, 5 + 1, 0, 0, {}, "(integer) 6"},
      {"another document there", std::nullopt, other, 5 + 1, 1, 5, {"support.route@1"}, "(integer) 7"},
      {"not a document there", "support.route", "{}", 0, 1, 5, {"support.route@1"}, "(integer) 1"},
      {"no schema of that id", "nothing.here", std::nullopt, 0, 0, 0, {}, "(integer) 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis;
    ScratchLedger scratch(10);
    if (c.tier_route_document) redis.command({"SET", "orvex:schema:support.route@1", *c.tier_route_document});
    const auto tally = push_ledger_of(settings_for(redis), scratch.ledger, c.schema_id, nullptr);
    ASSERT_TRUE(tally) << tally.error().message;
    EXPECT_EQ(tally->pushed, c.pushed);
    EXPECT_EQ(tally->already_there, c.already_there);
    EXPECT_EQ(tally->left_out, c.left_out);
    EXPECT_EQ(tally->other_documents, c.other_documents);
    EXPECT_EQ(redis.command({"DBSIZE"}), c.dbsize);
    // Nothing of support.route ever lands beside another document.
    if (c.tier_route_document) {
      EXPECT_EQ(redis.command({"EXISTS", "orvex:decision:" + numbered_record(1).fingerprint}), "(integer) 0");
    }
  }
}

TEST(SharedPush, a_server_killed_mid_push_ends_it_with_what_was_done) {
  RedisServer redis;
  ScratchLedger scratch(3000);
  const std::string before = scratch.box.read(scratch.ledger.path());
  int batches = 0;
  const auto tally = push_ledger_of(settings_for(redis), scratch.ledger, std::nullopt, [&](std::uint64_t, std::uint64_t) {
    if (++batches == 2) redis.kill();
  });
  ASSERT_FALSE(tally);
  EXPECT_TRUE(tally.error().message.starts_with("shared tier unix://")) << tally.error().message;
  EXPECT_GT(tally.error().tally.pushed, 0u);
  EXPECT_LT(tally.error().tally.pushed, 3002u);
  // The push only reads the ledger.
  EXPECT_EQ(scratch.box.read(scratch.ledger.path()), before);
}

TEST(SharedPush, a_wrong_password_ends_the_push_before_anything_is_sent) {
  RedisServer redis(RedisServer::Options{.tcp = true, .password = "right"});
  ScratchLedger scratch(3);
  const auto settings = *parse_shared_settings(redis.address("not-it"), std::nullopt, std::nullopt);
  const auto tally = push_ledger_of(settings, scratch.ledger, std::nullopt, nullptr);
  ASSERT_FALSE(tally);
  EXPECT_EQ(tally.error().message.find("not-it"), std::string::npos);
  EXPECT_EQ(tally.error().tally.pushed, 0u);
}

}  // namespace
}  // namespace orvex
