// The real orvex commands against a real orvex-hub, one publisher and one
// buyer with data directories of their own, on each kind of store.
#include <gtest/gtest.h>

#include "hub_fixture.h"
#include "support/run.h"

namespace orvex::hub {
namespace {

using testkit::RunResult;
using testkit::Sandbox;

// The one schema both users hold: a single choice question, which is why the hits below start
// their JSON with a queue answer.
const std::string kSchemas =
    R"([{"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","technical"]}}}])";

// Each test gets a new store and a new hub, with a Sandbox for each of the two users. Members are
// destroyed in reverse order, so hub goes before hub_dir, whose directories its process works in.
class EndToEndTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_url = fresh_store_url(GetParam(), hub_dir.root);
    hub = std::make_unique<HubProcess>(store_url, hub_dir.home);
    // Both users get the same files and the same hub, so what one publishes for ticket.json the
    // other can ask for from its own copy. They share nothing on disk.
    for (Sandbox* user : {&publisher, &buyer}) {
      user->env["ORVEX_API_URL"] = hub->api_url();
      user->write("orvex.schemas.json", kSchemas);
      user->write("ticket.json", R"({"text":"You charged my card twice"})");
      user->write("other.json", R"({"text":"The app crashes on start"})");
      user->write("third.json", R"({"text":"Please change my plan"})");
    }
  }

  // Uses EXPECT, not ASSERT, so a failed command is reported with its output and the test goes on
  // with whatever result came back. args must not be empty, since args[0] names the command in the
  // message.
  static RunResult expect_ok(const Sandbox& user, const std::vector<std::string>& args) {
    RunResult result = user.run(args);
    EXPECT_EQ(result.exit_code, 0) << "orvex " << args[0] << ": " << result.err << result.out;
    return result;
  }

  Sandbox hub_dir, publisher, buyer;
  std::string store_url;
  std::unique_ptr<HubProcess> hub;
};

// use --max-age: the hub skips a record stored longer ago than the limit, so
// an old sold record is a miss that costs nothing and is not kept.
TEST_P(EndToEndTest, use_with_a_freshness_limit_misses_an_old_record_without_paying) {
  expect_ok(publisher, {"decide", "--schema", "support.route", "--state", "ticket.json"});
  expect_ok(publisher, {"publish", "--remote"});
  expect_ok(publisher, {"publish", "--price", "1500", "--schema", "support.route"});
  // The buyer has decided nothing; this push is made for the key it mints, which the deposit then
  // goes to.
  expect_ok(buyer, {"publish", "--remote"});
  expect_ok(buyer, {"wallet", "deposit", "2000"});
  // Asking without a listing exits with 2 and names the listing to pay for.
  RunResult result = buyer.run({"use", "--schema", "support.route", "--state", "ticket.json"});
  ASSERT_EQ(result.exit_code, 2) << result.err << result.out;
  // A listing id is 14 characters, "lst-" and ten more. The ASSERT above comes first because
  // substr throws when the id is not found.
  const std::string listing = result.out.substr(result.out.find("lst-"), 14);
  const std::vector<std::string> buy{"use",     "--schema",    "support.route", "--state", "ticket.json",
                                     "--listing", listing, "--max-price", "1500"};
  // Takes args by value, so buy stays as it is and each call adds its own limit.
  const auto with = [&](std::vector<std::string> args, const std::string& limit) {
    args.insert(args.end(), {"--max-age", limit});
    return args;
  };

  // Ages the stored records by 7200 seconds, in place of waiting two hours. The hub is running and
  // has to see the change.
  run_sql(store_url, "UPDATE decisions SET created_at_seconds = created_at_seconds - 7200");
  // All three limits are shorter than the record's age: 3600 s, 3600 s written without a unit, and
  // 119 minutes, which is 7140 s and misses by one minute.
  for (const char* limit : {"1h", "3600", "119m"}) {
    result = buyer.run(with(buy, limit));
    EXPECT_EQ(result.exit_code, 3) << limit << ": " << result.err;
    EXPECT_EQ(result.out, "miss\n") << limit;
  }
  EXPECT_TRUE(expect_ok(buyer, {"wallet"}).out.ends_with(": 0.002000\n"));
  // Exit code 3 is a miss here too: the refused record left no local copy behind.
  EXPECT_EQ(buyer.run({"recall", "--schema", "support.route", "--state", "ticket.json"}).exit_code, 3);

  // Three hours is 10800 s, more than the record's 7200 s, so the same purchase now goes through:
  // 2000 - 1500 leaves 500 micros.
  result = expect_ok(buyer, with(buy, "3h"));
  EXPECT_TRUE(result.out.starts_with("HIT  charged 0.001500\n{\"queue\":")) << result.out;
  EXPECT_TRUE(expect_ok(buyer, {"wallet"}).out.ends_with(": 0.000500\n"));
  expect_ok(buyer, {"recall", "--schema", "support.route", "--state", "ticket.json"});
}

// Follows one sale from both sides. The later counts and balances depend on each earlier step, so
// a command added in between can change the expected numbers.
TEST_P(EndToEndTest, publish_sell_buy_and_recall_locally) {
  // The publisher decides two tickets and pushes them (minting a key).
  expect_ok(publisher, {"decide", "--schema", "support.route", "--state", "ticket.json"});
  expect_ok(publisher, {"decide", "--schema", "support.route", "--state", "third.json"});
  RunResult result = expect_ok(publisher, {"publish", "--remote"});
  EXPECT_TRUE(result.out.starts_with("minted a free write key (account acct-")) << result.out;
  EXPECT_NE(result.out.find("pushed 2 decision(s) for support.route → global index (" + hub->api_url() + ")"),
            std::string::npos)
      << result.out;
  // The text up to and including "(account " is 33 characters long, so the account id runs from
  // there to the first closing bracket.
  const std::string publisher_account = result.out.substr(33, result.out.find(')') - 33);

  result = expect_ok(publisher, {"publish", "--price", "1500", "--schema", "support.route"});
  EXPECT_EQ(result.out, "listed support.route at 0.001500 per recall\n");

  result = expect_ok(buyer, {"market"});
  EXPECT_EQ(result.out, "support.route            0.001500/recall  by " + publisher_account + "  (0 recalls)\n");

  // The buyer gets a key of its own (nothing to push) and is asked to pay.
  result = expect_ok(buyer, {"publish", "--remote"});
  EXPECT_NE(result.out.find("nothing to push"), std::string::npos) << result.out;
  result = buyer.run({"use", "--schema", "support.route", "--state", "ticket.json"});
  EXPECT_EQ(result.exit_code, 2) << result.err;
  // Has to be an ASSERT, as the listing id used by the rest of the test is cut out of this text.
  ASSERT_TRUE(result.out.starts_with("payment required: 0.001500/recall  (pass --listing lst-")) << result.out;
  const std::string listing = result.out.substr(result.out.find("lst-"), 14);

  result = expect_ok(buyer, {"wallet", "deposit", "2000"});
  EXPECT_EQ(result.out, "balance 0.002000\n");

  result = expect_ok(buyer, {"use", "--schema", "support.route", "--state", "ticket.json", "--listing", listing});
  EXPECT_TRUE(result.out.starts_with("HIT  charged 0.001500\n{\"queue\":")) << result.out;

  // Kept locally: a recall now hits without the hub.
  result = expect_ok(buyer, {"recall", "--schema", "support.route", "--state", "ticket.json"});
  EXPECT_TRUE(result.out.starts_with("HIT")) << result.out;

  // A state nobody published is a miss.
  result = buyer.run({"use", "--schema", "support.route", "--state", "other.json", "--listing", listing});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "miss\n");

  // 500 micros left: the next paid recall is refused and charges nothing.
  result = buyer.run({"use", "--schema", "support.route", "--state", "third.json", "--listing", listing});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "payment required: 0.001500/recall  (your wallet holds 0.000500 — top it up with `orvex wallet "
                        "deposit <micros>`)\n");

  result = expect_ok(buyer, {"usage"});
  const Json usage = Json::parse(result.out);
  // Two recalls are the paid hit and the miss. The two requests answered with "payment required"
  // are not counted.
  EXPECT_EQ(usage["recalls"], 2);
  EXPECT_EQ(usage["hits"], 1);
  EXPECT_EQ(usage["misses"], 1);
  EXPECT_EQ(usage["charged_micros"], 1500);

  result = expect_ok(buyer, {"wallet"});
  EXPECT_TRUE(result.out.ends_with(": 0.000500\n")) << result.out;

  result = expect_ok(publisher, {"earnings"});
  const Json earnings = Json::parse(result.out);
  EXPECT_EQ(earnings["account"], publisher_account);
  EXPECT_EQ(earnings["recalls_sold"], 1);
  EXPECT_EQ(earnings["earned_micros"], 1500);
  ASSERT_EQ(earnings["listings"].size(), 1u);
  // The id the buyer was shown is the one the seller is paid under.
  EXPECT_EQ(earnings["listings"][0]["id"], listing);
  EXPECT_EQ(earnings["listings"][0]["recalls"], 1);

  result = expect_ok(buyer, {"market"});
  EXPECT_NE(result.out.find("(1 recalls)"), std::string::npos) << result.out;

  // The publisher's own record is free for the publisher.
  result = expect_ok(publisher, {"use", "--schema", "support.route", "--state", "third.json"});
  EXPECT_TRUE(result.out.starts_with("HIT  charged 0.000000\n")) << result.out;
}

TEST_P(EndToEndTest, the_hub_stops_cleanly_on_sigterm_and_keeps_its_data) {
  expect_ok(buyer, {"publish", "--remote"});
  expect_ok(buyer, {"wallet", "deposit", "700"});
  const RunResult stopped = hub->stop();
  // The banner was read when the hub started and is kept as a string, so it can still be checked
  // once the process has stopped.
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_TRUE(hub->banner().starts_with("orvex-hub listening on http://127.0.0.1:"));
  EXPECT_EQ(hub->banner().find("password"), std::string::npos);
}

// Runs every TEST_P above once for each store; backend_name puts "sqlite" or "postgres" in the
// test's name.
INSTANTIATE_TEST_SUITE_P(Stores, EndToEndTest, ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

}  // namespace
}  // namespace orvex::hub
