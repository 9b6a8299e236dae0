// Operator commands run beside serving hubs on one SQLite file while money
// moves: after kill -9 and a restart every acknowledged deposit and charge is
// there and the sums balance.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commons/hosted.h"
#include "hub_fixture.h"
#include "support/run.h"

namespace orvex::hub {
namespace {

testkit::RunResult operator_command(const testkit::Sandbox& dir, std::vector<std::string> args) {
  args.insert(args.begin(), hub_binary());
  return testkit::run_program(args, {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.home.string()}}, dir.work);
}

// How many hubs serve the one file.
class OperatorsBesideHubs : public ::testing::TestWithParam<int> {};

TEST_P(OperatorsBesideHubs, every_acknowledged_deposit_and_charge_survives_kill_9) {
  testkit::Sandbox dir;
  const std::string url = "sqlite:" + (dir.root / "hub.db").string();
  std::vector<std::unique_ptr<HubProcess>> hubs;
  for (int i = 0; i < GetParam(); ++i) hubs.push_back(std::make_unique<HubProcess>(url, dir.home));
  constexpr std::int64_t kPrice = 7, kDeposit = 1000;
  const Market market = make_market(*hubs[0], kPrice, 1'000'000);
  std::int64_t acknowledged = 1'000'000;  // what the wallets were credited with, as answered
  std::atomic<std::int64_t> deposited = 0, paid = 0, other = 0;
  std::atomic<bool> stop = false;

  // Deposits and paid recalls on several connections of every hub at once
  // (so each hub opens more than one store connection).
  std::vector<std::thread> load;
  for (int t = 0; t < 8; ++t) {
    load.emplace_back([&, t] {
      const HubProcess& hub = *hubs[static_cast<std::size_t>(t) % hubs.size()];
      while (!stop) {
        if (t % 2 == 0) {
          const HttpReply reply =
              hub.call("POST", "/api/v1/wallet/deposit", Json{{"micros", kDeposit}}, market.buyer_key);
          if (reply.status == 200) deposited += kDeposit;
          else ++other;
        } else {
          const HttpReply reply = hub.call("POST", "/api/v1/recall", market.recall_body(), market.buyer_key);
          if (reply.status == 200 && reply.body.value("charged_micros", 0) == kPrice) ++paid;
          else ++other;
        }
      }
    });
  }
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(operator_command(dir, {"accounts", "--db", url}).exit_code, 0);
    const auto credited = operator_command(dir, {"deposit", market.publisher, "7000000", "--db", url});
    EXPECT_EQ(credited.exit_code, 0) << credited.err;
    if (credited.exit_code == 0) acknowledged += 7'000'000;
    EXPECT_EQ(operator_command(dir, {"key", "new", "--db", url}).exit_code, 0);
  }
  stop = true;
  for (auto& thread : load) thread.join();
  EXPECT_EQ(other, 0);
  ASSERT_GT(paid, 0);

  // What the hubs acknowledged last is seen by a process beside them.
  const HttpReply last = hubs[0]->call("POST", "/api/v1/wallet/deposit", Json{{"micros", 5'000'000}}, market.buyer_key);
  ASSERT_EQ(last.status, 200);
  deposited += 5'000'000;
  const std::int64_t buyer_balance = last.body["balance_micros"].get<std::int64_t>();
  const auto listed = operator_command(dir, {"accounts", "--db", url});
  EXPECT_NE(listed.out.find(format_micros(buyer_balance)), std::string::npos) << listed.out;

  for (auto& hub : hubs) hub->kill9();
  for (auto& hub : hubs) hub->stop();
  hubs.clear();
  HubProcess again(url, dir.home);
  EXPECT_EQ(again.call("GET", "/api/v1/wallet", std::nullopt, market.buyer_key).body["balance_micros"], buyer_balance);
  auto store = open_store(url);
  ASSERT_TRUE(store) << store.error();
  const MoneyTotals totals = (*store)->money_totals().value();
  EXPECT_EQ(totals.deposits, acknowledged + deposited);
  EXPECT_EQ(totals.charges, paid * kPrice);
  EXPECT_TRUE(totals.balanced());
}

INSTANTIATE_TEST_SUITE_P(Hubs, OperatorsBesideHubs, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "one_hub" : "two_hubs"; });

}  // namespace
}  // namespace orvex::hub
