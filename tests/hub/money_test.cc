// Money is never lost or made: under many parallel recalls against one
// wallet, with two hub processes on one database, and after kill -9.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hub_fixture.h"
#include "support/run.h"

namespace orvex::hub {
namespace {

struct Tally {
  std::atomic<int> paid = 0, refused = 0, other = 0;
};

// Sends `per_thread` paid recalls from each of `threads` threads, spread over
// the hubs; counts the answers by status.
void recall_in_parallel(const std::vector<const HubProcess*>& hubs, const Market& market, int threads, int per_thread,
                        Tally& tally) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const HubProcess& hub = *hubs[static_cast<std::size_t>(t) % hubs.size()];
      for (int i = 0; i < per_thread; ++i) {
        const HttpReply reply = hub.call("POST", "/api/v1/recall", market.recall_body(), market.buyer_key);
        if (reply.status == 200 && reply.body.value("hit", false)) ++tally.paid;
        else if (reply.status == 402) ++tally.refused;
        else ++tally.other;
      }
    });
  }
  for (auto& worker : workers) worker.join();
}

void expect_balanced(const MoneyTotals& totals) {
  EXPECT_TRUE(totals.balanced()) << "deposits " << totals.deposits << " balances " << totals.balances << " charges "
                                 << totals.charges << " earnings " << totals.earnings << " lowest "
                                 << totals.lowest_balance;
}

class MoneyTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { url = fresh_store_url(GetParam(), dir.root); }

  MoneyTotals totals() {
    auto store = open_store(url);
    EXPECT_TRUE(store) << store.error();
    return store ? (*store)->money_totals().value() : MoneyTotals{};
  }

  testkit::Sandbox dir;
  std::string url;
};

TEST_P(MoneyTest, parallel_recalls_against_one_wallet_succeed_exactly_as_often_as_it_pays) {
  HubProcess hub(url, dir.home);
  const Market market = make_market(hub, 1000, 12'345);
  Tally tally;
  recall_in_parallel({&hub}, market, 8, 6, tally);
  EXPECT_EQ(tally.paid, 12);
  EXPECT_EQ(tally.refused, 36);
  EXPECT_EQ(tally.other, 0);
  const HttpReply wallet = hub.call("GET", "/api/v1/wallet", std::nullopt, market.buyer_key);
  EXPECT_EQ(wallet.body["balance_micros"], 345);
  const HttpReply earnings = hub.call("GET", "/api/v1/earnings", std::nullopt, market.publisher_key);
  EXPECT_EQ(earnings.body["earned_micros"], 12'000);
  const MoneyTotals money = totals();
  EXPECT_EQ(money.charge_rows, 12);
  expect_balanced(money);
}

TEST_P(MoneyTest, a_hub_killed_mid_load_leaves_every_sum_whole) {
  auto hub = std::make_unique<HubProcess>(url, dir.home);
  const Market market = make_market(*hub, 7, 1'000'000);
  Tally tally;
  std::thread load([&] { recall_in_parallel({hub.get()}, market, 6, 400, tally); });
  // Kill once some recalls have been paid, while the rest are in flight.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tally.paid < 30 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  hub->kill9();
  load.join();
  hub->stop();
  const MoneyTotals after_kill = totals();
  expect_balanced(after_kill);
  // Every answered recall was charged once; unanswered ones at most once.
  EXPECT_GE(after_kill.charge_rows, tally.paid.load());
  EXPECT_LE(after_kill.charge_rows, tally.paid.load() + 6);
  EXPECT_EQ(after_kill.charges, after_kill.charge_rows * 7);

  // A new hub on the same store goes on from there.
  HubProcess again(url, dir.home);
  const HttpReply wallet = again.call("GET", "/api/v1/wallet", std::nullopt, market.buyer_key);
  EXPECT_EQ(wallet.body["balance_micros"], 1'000'000 - after_kill.charges);
  EXPECT_EQ(again.call("POST", "/api/v1/recall", market.recall_body(), market.buyer_key).body["charged_micros"], 7);
  expect_balanced(totals());
}

INSTANTIATE_TEST_SUITE_P(Stores, MoneyTest, ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

// Two hub processes serve one PostgreSQL database: the wallet's row lock, not
// either process, decides which recalls are paid.
TEST(MoneyOnPostgres, two_hubs_on_one_database_charge_one_wallet_exactly) {
  testkit::Sandbox dir;
  const std::string url = testkit::PostgresServer::shared().create_database();
  HubProcess first(url, dir.home);
  HubProcess second(url, dir.home);
  const Market market = make_market(first, 500, 10'250);
  Tally tally;
  recall_in_parallel({&first, &second}, market, 8, 8, tally);
  EXPECT_EQ(tally.paid, 20);
  EXPECT_EQ(tally.refused, 44);
  EXPECT_EQ(tally.other, 0);
  auto store = open_store(url);
  ASSERT_TRUE(store);
  const MoneyTotals money = (*store)->money_totals().value();
  EXPECT_EQ(money.charge_rows, 20);
  EXPECT_EQ((*store)->account(market.buyer).value().balance_micros, 250);
  expect_balanced(money);
}

}  // namespace
}  // namespace orvex::hub
