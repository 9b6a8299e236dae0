// The catalogue commands of orvex against real orvex-hub processes: keys that
// stay with the catalogue that minted them, decisions pushed under their own
// models, bought records that stay the seller's, and pushing again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "hub_fixture.h"
#include "support/run.h"

namespace orvex::hub {
namespace {

using testkit::RunResult;
using testkit::Sandbox;

const std::string kSchemas =
    R"([{"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","technical"]}}},)"
    R"({"id":"support.tone","version":1,"questions":{"tone":{"type":"choice","options":["calm","angry"]}}}])";

void lay_out(Sandbox& user, const std::string& api_url) {
  user.env["ORVEX_API_URL"] = api_url;
  user.write("orvex.schemas.json", kSchemas);
  user.write("ticket.json", R"({"text":"You charged my card twice"})");
  user.write("other.json", R"({"text":"The app crashes on start"})");
}

RunResult expect_ok(const Sandbox& user, const std::vector<std::string>& args) {
  RunResult result = user.run(args);
  EXPECT_EQ(result.exit_code, 0) << "orvex " << args[0] << ": " << result.err << result.out;
  return result;
}

// The account a minting publish named: "minted a free write key (account A) → …".
std::string minted_account(const std::string& out) {
  const std::string opening = "minted a free write key (account ";
  const auto start = out.find(opening);
  if (start == std::string::npos) return "";
  const auto from = start + opening.size();
  return out.substr(from, out.find(')', from) - from);
}

TEST(TwoHubs, a_key_minted_by_one_hub_is_never_sent_to_another) {
  Sandbox hub_dir, user;
  for (const char* name : {"first", "second"}) std::filesystem::create_directories(hub_dir.root / name);
  HubProcess first(fresh_store_url(Backend::sqlite, hub_dir.root / "first"), hub_dir.home);
  HubProcess second(fresh_store_url(Backend::sqlite, hub_dir.root / "second"), hub_dir.home);
  lay_out(user, first.api_url());
  expect_ok(user, {"decide", "--schema", "support.route", "--state", "ticket.json"});
  RunResult result = expect_ok(user, {"publish", "--remote"});
  const std::string first_account = minted_account(result.out);
  ASSERT_FALSE(first_account.empty()) << result.out;

  // The second hub gets no key: it refuses, and the user is told why and what to do.
  user.env["ORVEX_API_URL"] = second.api_url();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"wallet"}, {"usage"}, {"earnings"}}) {
    result = user.run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "orvex: no API key saved for " + second.api_url() +
                              " (saved keys go only to the catalogue that minted them: " + first.api_url() +
                              ") — get one there with `orvex publish --remote`, or set ORVEX_API_KEY\n");
  }
  // What the second hub says is so: publishing there mints a key of its own.
  result = expect_ok(user, {"publish", "--remote"});
  EXPECT_EQ(result.out, "minted a free write key (account " + minted_account(result.out) + ") → " +
                            (user.data / "apikey.2").string() + "\npushed 1 decision(s) for support.route → global index (" +
                            second.api_url() + ")\nanyone can now:  orvex use --schema <id> --state <file>\n");
  const std::string second_account = minted_account(result.out);
  EXPECT_NE(second_account, first_account);

  // Each hub now sees its own account, and a key set explicitly goes where it is sent.
  EXPECT_EQ(expect_ok(user, {"wallet"}).out, second_account + ": 0.000000\n");
  user.env["ORVEX_API_URL"] = first.api_url();
  EXPECT_EQ(expect_ok(user, {"wallet"}).out, first_account + ": 0.000000\n");
  user.env["ORVEX_API_KEY"] = user.read(user.data / "apikey.2").substr(0, user.read(user.data / "apikey.2").size() - 1);
  result = user.run({"wallet"});
  EXPECT_EQ(result.exit_code, 2) << "the first hub does not know the second's key";
  EXPECT_TRUE(result.err.starts_with("orvex: missing or unknown API key")) << result.err;

  // A key file from an earlier version (no record of its catalogue) holding
  // the first hub's key: publishing to the second mints a key there, and
  // the first still takes the old one.
  Sandbox upgraded;
  lay_out(upgraded, second.api_url());
  upgraded.write(upgraded.data / "apikey", user.read(user.data / "apikey"));
  expect_ok(upgraded, {"decide", "--schema", "support.route", "--state", "other.json"});
  result = expect_ok(upgraded, {"publish", "--remote"});
  EXPECT_TRUE(result.out.starts_with("minted a free write key (account ")) << result.out;
  EXPECT_NE(result.out.find("pushed 1 decision(s) for support.route"), std::string::npos) << result.out;
  EXPECT_EQ(expect_ok(upgraded, {"wallet"}).out, minted_account(result.out) + ": 0.000000\n");
  upgraded.env["ORVEX_API_URL"] = first.api_url();
  EXPECT_EQ(expect_ok(upgraded, {"wallet"}).out, first_account + ": 0.000000\n");
}

// Decisions the hub's SQLite file holds, read beside the hub (a reader never
// waits for its writes); -1 when it cannot be read.
long long stored_decisions(const std::filesystem::path& db) {
  sqlite3* handle = nullptr;
  long long count = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 1000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT count(*) FROM decisions", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return count;
}

// The hub dies in the middle of a push: the command fails with the error of
// the request it cut, and once the hub is back, running it again pushes
// everything (what was acknowledged before is taken again without complaint).
// Should the push win the race and finish first, the second run is the same.
TEST(HubGoneMidPush, the_push_fails_and_the_next_run_pushes_the_rest) {
  Sandbox hub_dir, seller;
  const std::filesystem::path db = hub_dir.root / "hub.db";
  auto hub = std::make_unique<HubProcess>("sqlite:" + db.string(), hub_dir.home);
  const int port = hub->port();
  lay_out(seller, hub->api_url());
  constexpr int kDecisions = 3000;
  std::string cases;
  for (int i = 0; i < kDecisions; ++i) {
    cases += R"({"state":{"n":)" + std::to_string(i) + R"(},"answers":{"queue":{"choice":"billing","confidence":0.9}}})" "\n";
  }
  seller.write("route.jsonl", cases);
  expect_ok(seller, {"publish", "--cases", "route.jsonl", "--schema", "support.route"});

  RunResult first;
  std::thread push([&] { first = seller.run({"publish", "--remote"}); });
  // Killed once some decisions are in, and long before all of them are.
  for (int i = 0; i < 20000 && stored_decisions(db) < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  hub->kill9();
  push.join();
  if (first.exit_code != 0) {
    EXPECT_EQ(first.exit_code, 2);
    EXPECT_TRUE(first.err.starts_with("orvex: PUT /v1/decisions -> ")) << first.err;
    EXPECT_EQ(first.out.find("pushed"), std::string::npos) << first.out;
  }
  const long long kept = stored_decisions(db);
  EXPECT_GE(kept, 100);

  hub = std::make_unique<HubProcess>("sqlite:" + db.string(), hub_dir.home,
                                     std::vector<std::string>{"--port", std::to_string(port)});
  const RunResult second = expect_ok(seller, {"publish", "--remote"});
  EXPECT_EQ(second.out, "pushed " + std::to_string(kDecisions) + " decision(s) for support.route → global index (" +
                            hub->api_url() + ")\nanyone can now:  orvex use --schema <id> --state <file>\n");
  EXPECT_EQ(stored_decisions(db), kDecisions);
}

class CatalogueClientTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    hub = std::make_unique<HubProcess>(fresh_store_url(GetParam(), hub_dir.root), hub_dir.home);
    for (Sandbox* user : {&seller, &buyer, &third}) lay_out(*user, hub->api_url());
  }

  Sandbox hub_dir, seller, buyer, third;
  std::unique_ptr<HubProcess> hub;
};

// Decisions of two models in one schema: each is found under its own model,
// and a record bought from the catalogue is never published again as the
// buyer's own (which would make it free for everyone).
TEST_P(CatalogueClientTest, decisions_travel_under_their_models_and_bought_ones_stay_the_sellers) {
  expect_ok(seller, {"decide", "--schema", "support.route", "--state", "ticket.json", "--model", "m1"});
  expect_ok(seller, {"decide", "--schema", "support.route", "--state", "other.json", "--model", "m2"});
  RunResult result = expect_ok(seller, {"publish", "--remote"});
  EXPECT_NE(result.out.find("pushed 2 decision(s) for support.route"), std::string::npos) << result.out;
  expect_ok(seller, {"publish", "--price", "1500", "--schema", "support.route", "--model", "m1"});

  // The listing's id and model, for a buyer who wants to name it.
  result = expect_ok(buyer, {"market", "--json"});
  const Json listing = Json::parse(result.out);
  EXPECT_EQ(listing["model"], "m1");
  EXPECT_EQ(listing["schema_id"], "support.route");
  const std::string listing_id = listing.value("id", "");
  ASSERT_FALSE(listing_id.empty()) << result.out;

  result = expect_ok(buyer, {"publish", "--remote"});
  EXPECT_NE(result.out.find("nothing to push"), std::string::npos) << result.out;
  expect_ok(buyer, {"wallet", "deposit", "1500"});
  result = expect_ok(buyer, {"use", "--schema", "support.route", "--state", "other.json", "--model", "m2"});
  EXPECT_TRUE(result.out.starts_with("HIT  charged 0.000000\n")) << result.out;
  result = buyer.run({"use", "--schema", "support.route", "--state", "ticket.json", "--model", "m1"});
  EXPECT_EQ(result.out, "payment required: 0.001500/recall  (pass --listing " + listing_id + ")\n");
  result = expect_ok(buyer,
                     {"use", "--schema", "support.route", "--state", "ticket.json", "--model", "m1", "--listing", listing_id});
  EXPECT_TRUE(result.out.starts_with("HIT  charged 0.001500\n")) << result.out;

  // Both of the buyer's records came from the catalogue: nothing is its own to push.
  result = expect_ok(buyer, {"publish", "--remote"});
  EXPECT_EQ(result.out, "nothing to push — run `orvex decide` first.\n");

  // A third party still pays for the listed record.
  expect_ok(third, {"publish", "--remote"});
  result = third.run({"use", "--schema", "support.route", "--state", "ticket.json", "--model", "m1"});
  EXPECT_EQ(result.exit_code, 2) << result.out;
  EXPECT_EQ(result.out, "payment required: 0.001500/recall  (pass --listing " + listing_id + ")\n");
  EXPECT_EQ(Json::parse(expect_ok(seller, {"earnings"}).out)["earned_micros"], 1500) << "one sale, to the buyer";
}

// Pushing again pushes what is there: decisions the hub already has are taken
// again without complaint, so a push cut short is finished by running it again.
TEST_P(CatalogueClientTest, pushing_again_is_not_an_error) {
  std::string cases_route, cases_tone;
  for (int i = 0; i < 60; ++i) {
    const std::string state = R"({"state":{"n":)" + std::to_string(i) + "},";
    cases_route += state + R"("answers":{"queue":{"choice":"billing","confidence":0.9}}})" "\n";
    cases_tone += state + R"("answers":{"tone":{"choice":"calm","confidence":0.8}}})" "\n";
  }
  seller.write("route.jsonl", cases_route);
  seller.write("tone.jsonl", cases_tone);
  seller.write("n7.json", R"({"n":7})");
  expect_ok(seller, {"publish", "--cases", "route.jsonl", "--schema", "support.route"});
  expect_ok(seller, {"publish", "--cases", "tone.jsonl", "--schema", "support.tone"});

  RunResult result = expect_ok(seller, {"publish", "--remote", "--schema", "support.route"});
  EXPECT_NE(result.out.find("pushed 60 decision(s) for support.route"), std::string::npos) << result.out;
  for (int round = 0; round < 2; ++round) {
    result = expect_ok(seller, {"publish", "--remote"});
    EXPECT_NE(result.out.find("pushed 60 decision(s) for support.route"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("pushed 60 decision(s) for support.tone"), std::string::npos) << result.out;
  }
  buyer.write("n7.json", R"({"n":7})");
  expect_ok(buyer, {"publish", "--remote"});
  for (const std::string schema : {"support.route", "support.tone"}) {
    result = expect_ok(buyer, {"use", "--schema", schema, "--state", "n7.json"});
    EXPECT_TRUE(result.out.starts_with("HIT  charged 0.000000\n")) << schema << ": " << result.out;
  }
}

// A buyer is charged no more than a price it saw or named: a seller who
// raises the price after the quote gets a new quote, not the money.
TEST_P(CatalogueClientTest, a_price_raised_after_the_quote_is_quoted_again_not_charged) {
  expect_ok(seller, {"decide", "--schema", "support.route", "--state", "ticket.json"});
  expect_ok(seller, {"publish", "--remote"});
  expect_ok(seller, {"publish", "--price", "1500", "--schema", "support.route"});
  expect_ok(buyer, {"publish", "--remote"});
  const std::vector<std::string> use{"use", "--schema", "support.route", "--state", "ticket.json"};
  RunResult result = buyer.run(use);
  ASSERT_TRUE(result.out.starts_with("payment required: 0.001500/recall  (pass --listing ")) << result.out;
  const std::string listing = result.out.substr(result.out.find("--listing ") + 10,
                                                result.out.size() - result.out.find("--listing ") - 12);
  // Deposits carry keys of their own: two deposits are two deposits.
  expect_ok(buyer, {"wallet", "deposit", "100000"});
  EXPECT_EQ(expect_ok(buyer, {"wallet", "deposit", "100000"}).out, "balance 0.200000\n");

  expect_ok(seller, {"publish", "--price", "100000", "--schema", "support.route"});
  std::vector<std::string> from_listing = use;
  from_listing.insert(from_listing.end(), {"--listing", listing});
  result = buyer.run(from_listing);
  EXPECT_EQ(result.exit_code, 2) << result.err;
  EXPECT_EQ(result.out,
            "payment required: 0.100000/recall  (more than the 0.001500 you allowed — pass --max-price <micros> to pay "
            "it)\n");
  EXPECT_TRUE(expect_ok(buyer, {"wallet"}).out.ends_with(": 0.200000\n")) << "nothing was charged";

  // A ceiling below the price is refused too; the new quote, once seen, is paid.
  std::vector<std::string> capped = from_listing;
  capped.insert(capped.end(), {"--max-price", "99999"});
  EXPECT_EQ(buyer.run(capped).exit_code, 2);
  result = expect_ok(buyer, from_listing);
  EXPECT_TRUE(result.out.starts_with("HIT  charged 0.100000\n")) << result.out;
  EXPECT_TRUE(expect_ok(buyer, {"wallet"}).out.ends_with(": 0.100000\n"));
}

INSTANTIATE_TEST_SUITE_P(Stores, CatalogueClientTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         backend_name);

}  // namespace
}  // namespace orvex::hub
