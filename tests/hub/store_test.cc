// The store's rules, run the same way on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hub/keys.h"
#include "hub/store.h"
#include "hub_fixture.h"
#include "support/run.h"

namespace orvex::hub {
namespace {

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    url = fresh_store_url(GetParam(), sandbox.root);
    auto opened = open_store(url);
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
  }

  std::string account(const std::optional<std::string>& name = std::nullopt) {
    return store->create_account(key_digest(new_key()), name).value();
  }

  // A published schema "s" and, per publisher, a record of fingerprint `fp`.
  void publish(const std::string& publisher, const std::string& answers, const std::string& fp = kFingerprint) {
    ASSERT_NE(store->put_schema("s", 1, R"({"id":"s"})", publisher).value(), SchemaPut::conflict);
    ASSERT_TRUE(store->put_decision({publisher, fp, "m", "s", 1, answers, 0.5}));
  }

  RecallOutcome recall(const std::string& caller, std::optional<std::string> listing = std::nullopt,
                       const std::string& fp = kFingerprint) {
    return store->recall({caller, fp, "m", "s", std::move(listing)}).value();
  }

  void expect_money_balanced() {
    const MoneyTotals totals = store->money_totals().value();
    EXPECT_TRUE(totals.balanced()) << "deposits " << totals.deposits << " balances " << totals.balances << " charges "
                                   << totals.charges << " earnings " << totals.earnings;
  }

  static inline const std::string kFingerprint = std::string(64, 'f');
  testkit::Sandbox sandbox;
  std::string url;
  std::unique_ptr<Store> store;
};

TEST_P(StoreTest, keys_find_their_account_by_digest_only) {
  const std::string key = new_key();
  const std::string id = store->create_account(key_digest(key), std::nullopt).value();
  EXPECT_TRUE(id.starts_with("acct-"));
  EXPECT_EQ(store->account_for_key(key_digest(key)).value(), id);
  EXPECT_EQ(store->account_for_key(key_digest(key + "x")).value(), std::nullopt);
  // A named account takes more keys.
  const std::string second = new_key();
  EXPECT_EQ(store->create_account(key_digest(second), "ops").value(), "ops");
  EXPECT_EQ(store->create_account(key_digest(new_key()), "ops").value(), "ops");
  EXPECT_EQ(store->account_for_key(key_digest(second)).value(), "ops");
}

TEST_P(StoreTest, a_schema_version_keeps_its_first_document) {
  EXPECT_EQ(store->put_schema("s", 1, "{\"a\":1}", "p").value(), SchemaPut::stored);
  EXPECT_EQ(store->put_schema("s", 1, "{\"a\":1}", "q").value(), SchemaPut::unchanged);
  EXPECT_EQ(store->put_schema("s", 1, "{\"a\":2}", "q").value(), SchemaPut::conflict);
  EXPECT_EQ(store->put_schema("s", 2, "{\"a\":2}", "q").value(), SchemaPut::stored);
  EXPECT_TRUE(store->schema_published("s", 2).value());
  EXPECT_FALSE(store->schema_published("s", 3).value());
  EXPECT_TRUE(store->schema_published("s", std::nullopt).value());
  EXPECT_FALSE(store->schema_published("t", std::nullopt).value());
}

TEST_P(StoreTest, a_re_push_replaces_the_publishers_own_record) {
  const std::string p = account();
  publish(p, R"({"q":"old"})");
  publish(p, R"({"q":"new"})");
  const RecallOutcome outcome = recall(account());
  EXPECT_EQ(outcome.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(outcome.answers, R"({"q":"new"})");
  EXPECT_EQ(outcome.confidence, 0.5);
}

TEST_P(StoreTest, posting_a_listing_again_changes_the_price_and_keeps_the_id) {
  const std::string p = account();
  const Listing first = store->put_listing(p, "s", "m", 100).value();
  const Listing second = store->put_listing(p, "s", "m", 250).value();
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(second.price_micros, 250);
  EXPECT_NE(store->put_listing(p, "s", "other-model", 1).value().id, first.id);
  EXPECT_EQ(store->listings().value().size(), 2u);
  EXPECT_EQ(store->listings_of(p).value().size(), 2u);
}

TEST_P(StoreTest, recall_picks_own_then_free_then_cheapest_and_requires_payment) {
  const std::string cheap = account("b-cheap"), dear = account("a-dear"), buyer = account("buyer");
  publish(cheap, R"({"q":"cheap"})");
  publish(dear, R"({"q":"dear"})");
  const Listing cheap_listing = store->put_listing(cheap, "s", "m", 100).value();
  store->put_listing(dear, "s", "m", 500).value();

  // Priced records without a listing id: the cheapest one is asked for.
  RecallOutcome outcome = recall(buyer);
  EXPECT_EQ(outcome.kind, RecallOutcome::Kind::payment_required);
  EXPECT_EQ(outcome.listing->id, cheap_listing.id);
  EXPECT_EQ(outcome.listing->price_micros, 100);
  EXPECT_EQ(outcome.balance_micros, 0);

  // The publisher's own record is free.
  outcome = recall(dear);
  EXPECT_EQ(outcome.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(outcome.answers, R"({"q":"dear"})");
  EXPECT_EQ(outcome.charged_micros, 0);

  // With the listing but no money: payment required, nothing moves.
  outcome = recall(buyer, cheap_listing.id);
  EXPECT_EQ(outcome.kind, RecallOutcome::Kind::payment_required);
  ASSERT_EQ(store->deposit(buyer, 150).value(), 150);
  outcome = recall(buyer, cheap_listing.id);
  EXPECT_EQ(outcome.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(outcome.charged_micros, 100);
  EXPECT_TRUE(outcome.usage_counted);
  EXPECT_EQ(outcome.publisher, cheap);
  EXPECT_EQ(store->account(buyer).value().balance_micros, 50);
  EXPECT_EQ(store->account(cheap).value().earned_micros, 100);
  EXPECT_EQ(store->listings().value().front().recalls, 1);  // most recalled first

  // A publisher without a priced listing makes the record free for everyone.
  const std::string open = account("c-open");
  publish(open, R"({"q":"open"})");
  outcome = recall(buyer);
  EXPECT_EQ(outcome.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(outcome.answers, R"({"q":"open"})");
  EXPECT_EQ(outcome.charged_micros, 0);
  EXPECT_FALSE(outcome.usage_counted);  // free hits are counted by the caller, in batches

  ASSERT_TRUE(store->add_usage({{buyer, Usage{3, 2, 1, 0}}}));
  const Usage usage = store->usage(buyer).value();
  EXPECT_EQ(usage.recalls, 4);
  EXPECT_EQ(usage.hits, 3);
  EXPECT_EQ(usage.misses, 1);
  EXPECT_EQ(usage.charged_micros, 100);
  expect_money_balanced();
}

TEST_P(StoreTest, a_listing_counts_only_its_publishers_record_and_must_match) {
  const std::string p = account(), q = account(), buyer = account();
  publish(q, R"({"q":"free"})");  // q's free record does not count for p's listing
  const Listing listing = store->put_listing(p, "s", "m", 10).value();
  EXPECT_EQ(recall(buyer, listing.id).kind, RecallOutcome::Kind::miss);
  EXPECT_EQ(recall(buyer, "lst-nope").kind, RecallOutcome::Kind::unknown_listing);
  const Listing other = store->put_listing(p, "s", "other-model", 10).value();
  EXPECT_EQ(recall(buyer, other.id).kind, RecallOutcome::Kind::listing_mismatch);
  EXPECT_EQ(store->usage(buyer).value().recalls, 0);
}

TEST_P(StoreTest, a_deposit_that_would_overflow_the_balance_is_refused_whole) {
  const std::string a = account();
  ASSERT_TRUE(store->deposit(a, kMaxMicros).value());
  EXPECT_EQ(store->deposit("nobody", 5).value(), std::nullopt);
  expect_money_balanced();
  EXPECT_EQ(store->money_totals().value().deposits, kMaxMicros);
}

// Many connections recall against one wallet at once: exactly as many
// succeed as the balance pays for, and no micro is lost or made.
TEST_P(StoreTest, parallel_recalls_against_one_wallet_charge_exactly_what_it_holds) {
  const std::string p = account(), buyer = account();
  publish(p, R"({"q":"a"})");
  const Listing listing = store->put_listing(p, "s", "m", 1000).value();
  ASSERT_TRUE(store->deposit(buyer, 7'500).value());
  std::atomic<int> hits = 0, refused = 0, failed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      auto own = open_store(url);
      if (!own) {
        ++failed;
        return;
      }
      for (int i = 0; i < 5; ++i) {
        auto outcome = (*own)->recall({buyer, kFingerprint, "m", "s", listing.id});
        if (!outcome) ++failed;
        else if (outcome->kind == RecallOutcome::Kind::hit) ++hits;
        else if (outcome->kind == RecallOutcome::Kind::payment_required) ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(hits, 7);
  EXPECT_EQ(refused, 23);
  EXPECT_EQ(store->account(buyer).value().balance_micros, 500);
  const MoneyTotals totals = store->money_totals().value();
  EXPECT_EQ(totals.charge_rows, 7);
  expect_money_balanced();
}

// Connections racing with one Idempotency-Key: one charge, and every other
// answer is the reply kept with it.
TEST_P(StoreTest, parallel_recalls_with_one_key_charge_once) {
  const std::string p = account(), buyer = account();
  publish(p, R"({"q":"a"})");
  const Listing listing = store->put_listing(p, "s", "m", 10).value();
  ASSERT_TRUE(store->deposit(buyer, 1'000).value());
  const ReplyKey reply_key{"retry-me", "POST /v1/recall", 1'000'000,
                           [](const RecallOutcome& outcome) {
                             return KeptReply{"POST /v1/recall", 200, std::to_string(outcome.charged_micros)};
                           },
                           {}};
  std::atomic<int> charged = 0, replayed = 0, failed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      auto own = open_store(url);
      if (!own) return void(++failed);
      for (int i = 0; i < 3; ++i) {
        RecallRequest request{buyer, kFingerprint, "m", "s", listing.id};
        request.reply_key = &reply_key;
        auto outcome = (*own)->recall(request);
        if (!outcome) ++failed;
        else if (outcome->kept && outcome->kept->body == "10") ++replayed;
        else if (outcome->kind == RecallOutcome::Kind::hit && outcome->charged_micros == 10) ++charged;
        else ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(charged, 1);
  EXPECT_EQ(replayed, 17);
  EXPECT_EQ(store->account(buyer).value().balance_micros, 990);
  // A day later the key is free again.
  const ReplyKey later{"retry-me", "POST /v1/recall", 1'000'000 + kKeptReplySeconds, reply_key.recall_reply, {}};
  RecallRequest request{buyer, kFingerprint, "m", "s", listing.id};
  request.reply_key = &later;
  EXPECT_EQ(store->recall(request).value().charged_micros, 10);
  expect_money_balanced();
}

TEST_P(StoreTest, opening_again_keeps_everything) {
  const std::string a = account("keeper");
  ASSERT_TRUE(store->deposit(a, 42).value());
  store.reset();
  auto reopened = open_store(url);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ((*reopened)->account("keeper").value().balance_micros, 42);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

TEST(ChooseRecord, ties_between_equal_prices_go_to_the_lower_listing_id) {
  std::vector<RecallCandidate> candidates{
      {"p1", "{}", std::nullopt, Listing{"lst-b", "s", "m", "p1", 5}},
      {"p2", "{}", std::nullopt, Listing{"lst-a", "s", "m", "p2", 5}},
  };
  const RecallChoice choice = choose_record("buyer", candidates);
  EXPECT_EQ(choice.kind, RecallChoice::Kind::priced);
  EXPECT_EQ(choice.index, 1u);
  EXPECT_EQ(choose_record("buyer", {}).kind, RecallChoice::Kind::miss);
}

TEST(StoreUrl, only_sqlite_paths_and_postgresql_urls_are_stores) {
  for (const std::string url : {"", "sqlite:", "mysql://x", "/tmp/hub.db"}) {
    EXPECT_FALSE(open_store(url)) << url;
  }
}

}  // namespace
}  // namespace orvex::hub
