// The store's rules, run the same way on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "hub/keys.h"
#include "hub/store.h"
#include "hub/tables.h"
#include "hub_fixture.h"
#include "support/postgres_server.h"
#include "store/record.h"
#include "support/run.h"

namespace orvex::hub {
namespace {

// Now in UTC to the second, in the form the store gives times.
std::string utc_second() { return utc_timestamp().substr(0, 19) + "Z"; }

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  // The asserts leave only SetUp, but gtest does not run a test body after a fatal failure here,
  // so tests may use store without a null check. The url is kept because some tests open the same
  // store again.
  void SetUp() override {
    url = fresh_store_url(GetParam(), sandbox.root);
    auto opened = open_store(url);
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
  }

  // The new key itself is thrown away and only its digest handed over, so a test reaches the
  // account by the returned id alone. Without a name the store makes up the id.
  std::string account(const std::optional<std::string>& name = std::nullopt) {
    return store->create_account(key_digest(new_key()), name).value();
  }

  // A published schema "s" and, per publisher, a record of fingerprint `fp`.
  void publish(const std::string& publisher, const std::string& answers, const std::string& fp = kFingerprint) {
    // The document text is the same on every call, so a second publisher gets unchanged, and only
    // conflict would be wrong. A failed assert leaves this helper but not the test that called it.
    ASSERT_NE(store->put_schema("s", 1, R"({"id":"s"})", publisher).value(), SchemaPut::conflict);
    ASSERT_TRUE(store->put_decision({publisher, fp, "m", "s", 1, answers, 0.5}));
  }

  // `p` publishes a record and lists it at `price`; `buyer` holds `balance`.
  Listing sell(const std::string& p, const std::string& buyer, std::int64_t price, std::int64_t balance) {
    publish(p, R"({"q":"a"})");
    const Listing listing = store->put_listing(p, "s", "m", price).value();
    EXPECT_EQ(store->deposit(buyer, balance).value(), balance);
    return listing;
  }

  RecallOutcome recall(const std::string& caller, std::optional<std::string> listing = std::nullopt,
                       const std::string& fp = kFingerprint) {
    // The model and schema match what publish() writes, so whether a recall hits depends on the
    // caller, the listing and the fingerprint alone.
    return store->recall({caller, fp, "m", "s", std::move(listing)}).value();
  }

  void expect_money_balanced() {
    const MoneyTotals totals = store->money_totals().value();
    EXPECT_TRUE(totals.balanced()) << "deposits " << totals.deposits << " balances " << totals.balances << " charges "
                                   << totals.charges << " earnings " << totals.earnings;
  }

  // One default fingerprint for all publishers, so their records compete to answer the same
  // recall.
  static inline const std::string kFingerprint = std::string(64, 'f');
  // Declared before store and therefore destroyed after it, so the store closes while its sandbox
  // still exists.
  testkit::Sandbox sandbox;
  std::string url;
  std::unique_ptr<Store> store;
};

TEST_P(StoreTest, keys_find_their_account_by_digest_only) {
  const std::string key = new_key();
  const std::string id = store->create_account(key_digest(key), std::nullopt).value();
  EXPECT_TRUE(id.starts_with("acct-"));
  EXPECT_EQ(store->account_for_key(key_digest(key)).value(), id);
  // A digest that is not known is a successful lookup with an empty result, not an error; value()
  // unwraps the outer layer only.
  EXPECT_EQ(store->account_for_key(key_digest(key + "x")).value(), std::nullopt);
  // A named account takes more keys.
  const std::string second = new_key();
  EXPECT_EQ(store->create_account(key_digest(second), "ops").value(), "ops");
  EXPECT_EQ(store->create_account(key_digest(new_key()), "ops").value(), "ops");
  EXPECT_EQ(store->account_for_key(key_digest(second)).value(), "ops");
}

// Each key minted is listed with when it was minted, under the first digits
// of its digest: never the key, never the whole digest.
TEST_P(StoreTest, an_accounts_keys_are_listed_with_their_minting_times_under_short_labels) {
  const std::string before = utc_second();
  const std::vector<std::string> keys{new_key(), new_key(), new_key()};
  for (const std::string& key : keys) ASSERT_EQ(store->create_account(key_digest(key), "ops").value(), "ops");
  const std::string other = account();
  const std::string after = utc_second();

  const AccountActivity activity = store->activity("ops").value();
  EXPECT_EQ(activity.keys, 3);
  std::set<std::string> labels;
  std::string previous;
  for (const KeyMade& made : activity.api_keys) {
    labels.insert(made.label);
    ASSERT_TRUE(made.created_at) << made.label;
    // In UTC, in the account's form, within the minting, oldest first.
    EXPECT_EQ(made.created_at->size(), 20u) << *made.created_at;
    EXPECT_GE(*made.created_at, before);
    EXPECT_LE(*made.created_at, after);
    EXPECT_GE(*made.created_at, previous);
    previous = *made.created_at;
  }
  std::set<std::string> expected;
  for (const std::string& key : keys) expected.insert(key_digest(key).substr(0, 8));
  EXPECT_EQ(labels, expected);
  EXPECT_EQ(store->activity(other).value().api_keys.size(), 1u) << "another account's key is its own";
  EXPECT_TRUE(store->activity("nobody").value().api_keys.empty());
}

TEST_P(StoreTest, a_schema_version_keeps_its_first_document) {
  EXPECT_EQ(store->put_schema("s", 1, "{\"a\":1}", "p").value(), SchemaPut::stored);
  // Who sends the document does not matter: q repeating p's text is unchanged, while other text
  // under the same version is a conflict and version 1 stays as it was.
  EXPECT_EQ(store->put_schema("s", 1, "{\"a\":1}", "q").value(), SchemaPut::unchanged);
  EXPECT_EQ(store->put_schema("s", 1, "{\"a\":2}", "q").value(), SchemaPut::conflict);
  EXPECT_EQ(store->put_schema("s", 2, "{\"a\":2}", "q").value(), SchemaPut::stored);
  EXPECT_TRUE(store->schema_published("s", 2).value());
  EXPECT_FALSE(store->schema_published("s", 3).value());
  // Without a version the question is whether any version of the schema is published.
  EXPECT_TRUE(store->schema_published("s", std::nullopt).value());
  EXPECT_FALSE(store->schema_published("t", std::nullopt).value());
}

TEST_P(StoreTest, a_re_push_replaces_the_publishers_own_record) {
  const std::string p = account();
  publish(p, R"({"q":"old"})");
  publish(p, R"({"q":"new"})");
  // The caller is a third account with no money. It still gets a hit, because p has no listing and
  // its record is therefore free.
  const RecallOutcome outcome = recall(account());
  EXPECT_EQ(outcome.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(outcome.answers, R"({"q":"new"})");
  EXPECT_EQ(outcome.confidence, 0.5);
}

TEST_P(StoreTest, posting_a_listing_again_changes_the_price_and_keeps_the_id) {
  const std::string p = account();
  const Listing first = store->put_listing(p, "s", "m", 100).value();
  const Listing second = store->put_listing(p, "s", "m", 250).value();
  // A listing is identified by publisher, schema and model. Moving the price from 100 to 250 keeps
  // the id, while another model makes a second listing, hence the two rows counted below.
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(second.price_micros, 250);
  EXPECT_NE(store->put_listing(p, "s", "other-model", 1).value().id, first.id);
  EXPECT_EQ(store->listings().value().size(), 2u);
  EXPECT_EQ(store->listings_of(p).value().size(), 2u);
}

TEST_P(StoreTest, recall_picks_own_then_free_then_cheapest_and_requires_payment) {
  // The dearer publisher's name sorts before the cheaper one's, so a choice made by name instead
  // of price would fail here.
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
  // The own record wins although the other publisher asks less (100 against 500), and it needs no
  // balance.
  EXPECT_EQ(outcome.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(outcome.answers, R"({"q":"dear"})");
  EXPECT_EQ(outcome.charged_micros, 0);

  // With the listing but no money: payment required, nothing moves.
  outcome = recall(buyer, cheap_listing.id);
  // The balance is 0 and the price 100. The deposit of 150 below then pays for one recall and
  // leaves 50.
  EXPECT_EQ(outcome.kind, RecallOutcome::Kind::payment_required);
  ASSERT_EQ(store->deposit(buyer, 150).value(), 150);
  outcome = recall(buyer, cheap_listing.id);
  EXPECT_EQ(outcome.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(outcome.charged_micros, 100);
  // A paid hit is counted by the store itself, so the caller must not add it to its own batch.
  EXPECT_TRUE(outcome.usage_counted);
  EXPECT_EQ(outcome.publisher, cheap);
  EXPECT_EQ(store->account(buyer).value().balance_micros, 50);
  EXPECT_EQ(store->account(cheap).value().earned_micros, 100);
  EXPECT_EQ(store->listings().value().front().recalls, 1);  // most recalled first

  // A publisher without a priced listing makes the record free for everyone.
  const std::string open = account("c-open");
  publish(open, R"({"q":"open"})");
  // Three records now match, priced 100, 500 and free; the free one is taken and the remaining 50
  // stays untouched.
  outcome = recall(buyer);
  EXPECT_EQ(outcome.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(outcome.answers, R"({"q":"open"})");
  EXPECT_EQ(outcome.charged_micros, 0);
  EXPECT_FALSE(outcome.usage_counted);  // free hits are counted by the caller, in batches

  // The batch adds to what the store counted for the one paid hit: 3 + 1 recalls, 2 + 1 hits, 1
  // miss, and 0 + 100 micros charged. The refused and the free recalls above left no trace in
  // these sums.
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
  // Naming a listing narrows the recall to its publisher, so there is no fallback to q's free
  // record.
  EXPECT_EQ(recall(buyer, listing.id).kind, RecallOutcome::Kind::miss);
  EXPECT_EQ(recall(buyer, "lst-nope").kind, RecallOutcome::Kind::unknown_listing);
  const Listing other = store->put_listing(p, "s", "other-model", 10).value();
  // The listing exists but is for another model than the "m" being asked for, which is told apart
  // from an unknown id.
  EXPECT_EQ(recall(buyer, other.id).kind, RecallOutcome::Kind::listing_mismatch);
  // None of the three recalls was a paid hit, so the store counted nothing.
  EXPECT_EQ(store->usage(buyer).value().recalls, 0);
}

TEST_P(StoreTest, a_wallet_holding_exactly_the_price_buys_one_recall) {
  const std::string p = account(), buyer = account();
  const Listing listing = sell(p, buyer, 250, 250);
  const RecallOutcome bought = recall(buyer, listing.id);
  EXPECT_EQ(bought.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(bought.charged_micros, 250);
  EXPECT_EQ(store->account(buyer).value().balance_micros, 0);
  const RecallOutcome again = recall(buyer, listing.id);
  EXPECT_EQ(again.kind, RecallOutcome::Kind::payment_required);
  EXPECT_EQ(again.short_of, RecallOutcome::Short::balance);
  EXPECT_EQ(again.balance_micros, 0);
  expect_money_balanced();
}

// A listing at price 0 sells for nothing: a hit, with or without its id, no
// charge row and no money moved.
TEST_P(StoreTest, a_listing_priced_zero_is_a_free_hit_with_or_without_its_id) {
  const std::string p = account(), buyer = account();
  publish(p, R"({"q":"free"})");
  const Listing listing = store->put_listing(p, "s", "m", 0).value();
  for (const std::optional<std::string>& named : {std::optional<std::string>{}, std::optional(listing.id)}) {
    const RecallOutcome outcome = recall(buyer, named);
    EXPECT_EQ(outcome.kind, RecallOutcome::Kind::hit) << named.value_or("no id");
    EXPECT_EQ(outcome.answers, R"({"q":"free"})");
    EXPECT_EQ(outcome.charged_micros, 0);
    EXPECT_FALSE(outcome.usage_counted);
  }
  EXPECT_EQ(store->money_totals().value().charge_rows, 0);
  EXPECT_EQ(store->account(p).value().earned_micros, 0);
  expect_money_balanced();
}

TEST_P(StoreTest, an_overflowing_deposit_into_a_wallet_that_holds_money_is_refused_whole) {
  const std::string a = account();
  run_sql(url, "UPDATE accounts SET balance_micros = 9223372036854775000 WHERE id = '" + a + "'");
  run_sql(url, "INSERT INTO deposits (account, micros) VALUES ('" + a + "', 9223372036854775000)");
  EXPECT_EQ(store->deposit(a, 808).value(), std::nullopt);
  EXPECT_EQ(store->account(a).value().balance_micros, 9223372036854775000);
  EXPECT_EQ(store->money_totals().value().deposits, 9223372036854775000);
  EXPECT_EQ(store->deposit(a, 807).value(), INT64_MAX);  // exactly to the limit
  expect_money_balanced();
}

TEST_P(StoreTest, a_deposit_that_would_overflow_the_balance_is_refused_whole) {
  const std::string a = account();
  ASSERT_TRUE(store->deposit(a, kMaxMicros).value());
  // An account that does not exist gives an empty result rather than an error, and the 5 does not
  // show up in the deposit total checked below.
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
  // 7,500 pays for seven recalls at 1,000 and leaves 500. Six threads with five tries each make
  // 30, so 23 must be refused.
  ASSERT_TRUE(store->deposit(buyer, 7'500).value());
  std::atomic<int> hits = 0, refused = 0, failed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      // Each thread opens its own connection, so the charges compete inside the database and not
      // on one shared Store object.
      auto own = open_store(url);
      if (!own) {
        ++failed;
        return;
      }
      for (int i = 0; i < 5; ++i) {
        auto outcome = (*own)->recall({buyer, kFingerprint, "m", "s", listing.id});
        // Other outcomes, such as a miss, are counted nowhere, but they would show below, since 7
        // hits and 23 refusals must account for all 30 tries.
        if (!outcome) ++failed;
        else if (outcome->kind == RecallOutcome::Kind::hit) ++hits;
        else if (outcome->kind == RecallOutcome::Kind::payment_required) ++refused;
      }
    });
  }
  // The counters are final only once every thread has ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(hits, 7);
  EXPECT_EQ(refused, 23);
  EXPECT_EQ(store->account(buyer).value().balance_micros, 500);
  const MoneyTotals totals = store->money_totals().value();
  // One charge row for each paid hit and none for a refusal.
  EXPECT_EQ(totals.charge_rows, 7);
  expect_money_balanced();
}

// Connections racing with one Idempotency-Key: one charge, and every other
// answer is the reply kept with it.
TEST_P(StoreTest, parallel_recalls_with_one_key_charge_once) {
  const std::string p = account(), buyer = account();
  const Listing listing = sell(p, buyer, 10, 1'000);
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

// A charge that would take a sum past 2^63 - 1 is refused whole, on the
// seller's earnings, the listing's and the buyer's spending alike.
TEST_P(StoreTest, a_charge_that_would_overflow_a_sum_is_refused_and_moves_nothing) {
  struct Case {
    const char* name;
    std::string sql;  // brings one sum to 5 below the limit
  };
  const std::vector<Case> cases{
      {"seller's earnings", "UPDATE accounts SET earned_micros = 9223372036854775802 WHERE id = 'seller'"},
      {"listing's earnings", "UPDATE listings SET earned_micros = 9223372036854775802"},
      {"buyer's spending", "UPDATE accounts SET charged_micros = 9223372036854775802 WHERE id = 'buyer'"},
  };
  const std::string seller = account("seller"), buyer = account("buyer");
  const Listing listing = sell(seller, buyer, 10, 100);
  for (const Case& c : cases) {
    run_sql(url, "UPDATE accounts SET earned_micros = 0, charged_micros = 0; UPDATE listings SET earned_micros = 0");
    run_sql(url, c.sql);
    const RecallOutcome outcome = recall(buyer, listing.id);
    EXPECT_EQ(outcome.kind, RecallOutcome::Kind::earnings_full) << c.name;
    EXPECT_EQ(store->account(buyer).value().balance_micros, 100) << c.name;
    EXPECT_EQ(store->money_totals().value().charge_rows, 0) << c.name;
  }
  // 5 below the limit still takes a charge of 5: the bound is exact.
  run_sql(url, "UPDATE accounts SET earned_micros = 0, charged_micros = 0; UPDATE listings SET earned_micros = 0");
  store->put_listing(seller, "s", "m", 5).value();
  run_sql(url, cases[0].sql);
  const RecallOutcome last = recall(buyer, listing.id);
  EXPECT_EQ(last.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(store->account(seller).value().earned_micros, INT64_MAX);
}

// A change the tables' rules refuse comes back as refused (the API answers
// 409), whole: here a deposit of 0, which the deposits table does not take.
TEST_P(StoreTest, a_change_the_tables_refuse_is_a_refusal_and_moves_nothing) {
  const std::string a = account();
  ASSERT_TRUE(store->deposit(a, 10).value());
  const auto refused = store->credit(a, 0, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreError::Kind::refused) << refused.error().text;
  EXPECT_EQ(store->account(a).value().balance_micros, 10);
  EXPECT_EQ(store->money_totals().value().deposits, 10);
  // The connection goes on working after the rollback.
  EXPECT_EQ(store->deposit(a, 5).value(), 15);
}

TEST_P(StoreTest, opening_again_keeps_everything) {
  const std::string a = account("keeper");
  ASSERT_TRUE(store->deposit(a, 42).value());
  // Closing the first connection before opening the second means the balance can only come from
  // what was stored.
  store.reset();
  auto reopened = open_store(url);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ((*reopened)->account("keeper").value().balance_micros, 42);
}

// Without this the parameterised tests would have no backend to run on; backend_name supplies the
// suffix that tells the two runs apart.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

// On PostgreSQL a recall that waits for the listing's row lock reads the
// price again under it: a price changed meanwhile is the price charged.
TEST(PostgresStore, a_price_changed_while_a_recall_waits_for_the_listing_is_charged_at_the_new_price) {
  const std::string url = testkit::PostgresServer::shared().create_database();
  auto store = open_store(url).value();
  const std::string seller = store->create_account(key_digest(new_key()), "seller").value();
  const std::string buyer = store->create_account(key_digest(new_key()), "buyer").value();
  ASSERT_NE(store->put_schema("s", 1, R"({"id":"s"})", seller).value(), SchemaPut::conflict);
  ASSERT_TRUE(store->put_decision({seller, std::string(64, 'f'), "m", "s", 1, R"({"q":"a"})", 0.5}));
  const Listing listing = store->put_listing(seller, "s", "m", 100).value();
  ASSERT_TRUE(store->deposit(buyer, 1'000).value());

  // Another connection holds the listing's row while it changes the price.
  PGconn* other = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK);
  const auto exec = [](PGconn* connection, const std::string& sql) {
    PGresult* result = PQexec(connection, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    const std::string value = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    EXPECT_TRUE(ok) << sql << ": " << PQerrorMessage(connection);
    return value;
  };
  exec(other, "BEGIN");
  exec(other, "UPDATE listings SET price_micros = 300 WHERE id = '" + listing.id + "'");
  std::optional<RecallOutcome> outcome;
  std::thread buying([&] { outcome = store->recall({buyer, std::string(64, 'f'), "m", "s", listing.id}).value(); });
  // Until the recall waits on a lock (it has read the old price by then).
  PGconn* watcher = PQconnectdb(url.c_str());
  for (int i = 0; i < 2000; ++i) {
    const std::string waiting = exec(watcher,
                                     "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                     "AND datname = current_database()");
    if (waiting != "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exec(other, "COMMIT");
  buying.join();
  PQfinish(watcher);
  PQfinish(other);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(outcome->charged_micros, 300);
  EXPECT_EQ(outcome->listing->price_micros, 300);
  EXPECT_EQ(store->account(buyer).value().balance_micros, 700);
  EXPECT_TRUE(store->money_totals().value().balanced());
}

TEST(ChooseRecord, ties_between_equal_prices_go_to_the_lower_listing_id) {
  // Both cost 5, and the lower id stands second, so index 1 shows that the id decides and not the
  // position in the list.
  std::vector<RecallCandidate> candidates{
      {"p1", "{}", std::nullopt, Listing{"lst-b", "s", "m", "p1", 5}},
      {"p2", "{}", std::nullopt, Listing{"lst-a", "s", "m", "p2", 5}},
  };
  const RecallChoice choice = choose_record("buyer", candidates);
  EXPECT_EQ(choice.kind, RecallChoice::Kind::priced);
  EXPECT_EQ(choice.index, 1u);
  // With no candidates the kind is miss, and there is no record for index to point at.
  EXPECT_EQ(choose_record("buyer", {}).kind, RecallChoice::Kind::miss);
}

// A database made with the first tables (as every hub before the kept
// replies made it) is migrated on opening and keeps what it held.
TEST(StoreMigration, a_database_with_the_first_tables_is_migrated_and_keeps_its_money) {
  for (const Backend backend : {Backend::sqlite, Backend::postgres}) {
    testkit::Sandbox sandbox;
    const std::string url = fresh_store_url(backend, sandbox.root);
    std::string tables = migrations().front().tables;
    const std::string serial = backend == Backend::sqlite ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY";
    for (auto at = tables.find("@SERIAL@"); at != std::string::npos; at = tables.find("@SERIAL@"))
      tables.replace(at, 8, serial);
    run_sql(url, tables + "CREATE TABLE hub_schema_version (version INTEGER NOT NULL);"
                          "INSERT INTO hub_schema_version (version) VALUES (1);"
                          "INSERT INTO accounts (id, balance_micros) VALUES ('old', 70);"
                          "INSERT INTO deposits (account, micros) VALUES ('old', 70);");
    auto store = open_store(url);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->account("old").value().balance_micros, 70);
    const ReplyKey key{"k", "POST /v1/wallet/deposit", 1'000, {}, [](std::int64_t balance) {
                         return KeptReply{"POST /v1/wallet/deposit", 200, std::to_string(balance)};
                       }};
    EXPECT_EQ((*store)->credit("old", 5, &key).value().balance_micros, 75);
    EXPECT_EQ((*store)->credit("old", 5, &key).value().kept->body, "75");
    EXPECT_TRUE((*store)->money_totals().value().balanced());
  }
}

// A database whose keys were minted before key times were kept: on opening
// the old keys still open their account and are listed without a time
// (none is made up), first; a key minted now has its time.
TEST(StoreMigration, keys_minted_before_key_times_keep_working_and_are_listed_without_a_time) {
  for (const Backend backend : {Backend::sqlite, Backend::postgres}) {
    testkit::Sandbox sandbox;
    const std::string url = fresh_store_url(backend, sandbox.root);
    std::string tables = std::string(migrations()[0].tables) + migrations()[1].tables;
    const std::string serial = backend == Backend::sqlite ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY";
    for (auto at = tables.find("@SERIAL@"); at != std::string::npos; at = tables.find("@SERIAL@"))
      tables.replace(at, 8, serial);
    const std::string old_key = new_key();
    run_sql(url, tables + "CREATE TABLE hub_schema_version (version INTEGER NOT NULL);"
                          "INSERT INTO hub_schema_version (version) VALUES (1), (2);"
                          "INSERT INTO accounts (id, created_at) VALUES ('old', '2026-03-04 05:06:07');"
                          "INSERT INTO api_keys (digest, account) VALUES ('" + key_digest(old_key) + "', 'old');");
    auto store = open_store(url);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->account_for_key(key_digest(old_key)).value(), "old");
    const std::string new_one = new_key();
    const std::string before = utc_second();
    ASSERT_EQ((*store)->create_account(key_digest(new_one), "old").value(), "old");
    const std::string after = utc_second();

    const AccountActivity activity = (*store)->activity("old").value();
    EXPECT_EQ(activity.created_at, "2026-03-04T05:06:07Z");
    EXPECT_EQ(activity.keys, 2);
    ASSERT_EQ(activity.api_keys.size(), 2u);
    EXPECT_EQ(activity.api_keys[0].label, key_digest(old_key).substr(0, 8));
    EXPECT_EQ(activity.api_keys[0].created_at, std::nullopt);
    EXPECT_EQ(activity.api_keys[1].label, key_digest(new_one).substr(0, 8));
    ASSERT_TRUE(activity.api_keys[1].created_at);
    EXPECT_GE(*activity.api_keys[1].created_at, before);
    EXPECT_LE(*activity.api_keys[1].created_at, after);
    store->reset();
    ASSERT_TRUE(open_store(url)) << "opening a migrated database again migrates nothing";
  }
}

TEST(KeyDigest, is_the_sha256_of_the_key_in_lowercase_hex) {
  // Digests of well-known inputs: a digest made any other way fails these.
  EXPECT_EQ(key_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(key_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string key = new_key();
  EXPECT_TRUE(key.starts_with("ohk_"));
  EXPECT_EQ(key.size(), 68u);
  EXPECT_NE(key_digest(key), key_digest(new_key()));
}

TEST(StoreUrl, only_sqlite_paths_and_postgresql_urls_are_stores) {
  // The refused forms are an empty address, a scheme without a path, a foreign scheme, and a bare
  // path without a scheme.
  for (const std::string url : {"", "sqlite:", "mysql://x", "/tmp/hub.db"}) {
    EXPECT_FALSE(open_store(url)) << url;
  }
}

}  // namespace
}  // namespace orvex::hub

namespace orvex::hub {
namespace {

class StoreFreshnessTest : public StoreTest {
 protected:
  void publish_aged(const std::string& publisher, const std::string& fp, std::int64_t age) {
    ASSERT_NE(store->put_schema("s", 1, R"({"id":"s"})", publisher).value(), SchemaPut::conflict);
    ASSERT_TRUE(store->put_decision({publisher, fp, "m", "s", 1, R"({"q":"a"})", 0.5, kNow - age}));
  }
  RecallOutcome recall_within(const std::string& caller, const std::string& fp, std::optional<std::int64_t> limit,
                              std::optional<std::string> listing = std::nullopt) {
    RecallRequest request{caller, fp, "m", "s", std::move(listing)};
    request.max_age_seconds = limit;
    request.now_seconds = kNow;
    if (request.listing_id) request.max_price_micros = 1000;
    return store->recall(request).value();
  }
  static constexpr std::int64_t kNow = 1'800'000'000;
};

// Ages in seconds at the recall's moment against a limit of 100: exactly the
// limit still counts, and a record dated after now (a clock that went back)
// counts while it is within the limit of now.
TEST_P(StoreFreshnessTest, a_record_counts_only_within_the_limit_of_now) {
  const struct {
    std::int64_t age;
    bool hit;
  } cases[] = {{0, true}, {99, true}, {100, true}, {101, false}, {100000, false}, {-100, true}, {-101, false}};
  const std::string publisher = account(), caller = account();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("age " + std::to_string(cases[i].age));
    const std::string fp = std::string(63, 'a') + static_cast<char>('0' + i);
    publish_aged(publisher, fp, cases[i].age);
    const RecallOutcome outcome = recall_within(caller, fp, 100);
    EXPECT_EQ(outcome.kind, cases[i].hit ? RecallOutcome::Kind::hit : RecallOutcome::Kind::miss);
    if (cases[i].hit) {
      EXPECT_EQ(outcome.created_at_seconds, kNow - cases[i].age);
    }
    // Without a limit every record counts, as before.
    EXPECT_EQ(recall_within(caller, fp, std::nullopt).kind, RecallOutcome::Kind::hit);
  }
}

// A sold record that is too old is a miss: nothing is charged or asked for.
TEST_P(StoreFreshnessTest, a_stale_sold_record_is_neither_charged_nor_priced) {
  const std::string publisher = account(), buyer = account();
  publish_aged(publisher, kFingerprint, 500);
  const Listing listing = store->put_listing(publisher, "s", "m", 300).value();
  ASSERT_EQ(store->deposit(buyer, 1000).value(), 1000);
  for (const auto& named : {std::optional<std::string>(), std::optional<std::string>(listing.id)}) {
    const RecallOutcome stale = recall_within(buyer, kFingerprint, 60, named);
    EXPECT_EQ(stale.kind, RecallOutcome::Kind::miss);
    EXPECT_EQ(stale.charged_micros, 0);
  }
  EXPECT_EQ(store->account(buyer).value().balance_micros, 1000);
  const RecallOutcome bought = recall_within(buyer, kFingerprint, 600, listing.id);
  EXPECT_EQ(bought.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(bought.charged_micros, 300);
  expect_money_balanced();
}

// A record stored before the catalogue kept times has none: too old under
// any limit, and found as before without one.
TEST_P(StoreFreshnessTest, a_record_without_a_time_counts_only_without_a_limit) {
  const std::string publisher = account(), caller = account();
  publish_aged(publisher, kFingerprint, 0);
  run_sql(url, "UPDATE decisions SET created_at_seconds = NULL");
  EXPECT_EQ(recall_within(caller, kFingerprint, kNow).kind, RecallOutcome::Kind::miss);
  const RecallOutcome unlimited = recall_within(caller, kFingerprint, std::nullopt);
  EXPECT_EQ(unlimited.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(unlimited.created_at_seconds, std::nullopt);
}

// One publisher's old record does not hide another's fresh one.
TEST_P(StoreFreshnessTest, a_fresh_record_is_found_beside_a_stale_one) {
  const std::string old_one = account(), fresh_one = account(), caller = account();
  publish_aged(old_one, kFingerprint, 5000);
  publish_aged(fresh_one, kFingerprint, 5);
  const RecallOutcome outcome = recall_within(caller, kFingerprint, 60);
  EXPECT_EQ(outcome.kind, RecallOutcome::Kind::hit);
  EXPECT_EQ(outcome.publisher, fresh_one);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreFreshnessTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         backend_name);

}  // namespace
}  // namespace orvex::hub
