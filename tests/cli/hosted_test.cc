// The hosted catalogue commands, run as a user runs them, against a scripted
// catalogue service on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "canon/fingerprint.h"
#include "fakes/fake_http.h"
#include "fakes/in_flight_gate.h"
#include "schema/schema.h"
#include "store/record.h"
#include "support/run.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::FakeHttpServer;
using testkit::RecordedRequest;
using testkit::RunResult;
using testkit::Sandbox;
using testkit::ScriptedReply;

// A schema with a salt (which never leaves the machine) and a member of its
// own (which travels with the document).
const Json kSchema = Json::parse(R"({
  "id": "support.route", "version": 3, "owner": "ops", "salt": "pepper",
  "questions": {"queue": {"type": "choice", "options": ["billing", "technical"]}}
})");

// Two states with different text and therefore different fingerprints: deciding both gives two
// decisions of one schema.
const std::string kTicket = R"({"text": "You charged my card twice"})";
const std::string kOtherTicket = R"({"text": "The app crashes on start"})";

// Gives each test its own data directory and its own scripted service, so saved keys, quotes and
// recorded requests do not carry over. The service answers what the test has scripted, and the
// program finds it through ORVEX_API_URL. No key is set at the start: a test puts one in
// ORVEX_API_KEY, writes a key file, or lets a publish mint one.
class HostedCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base address has a path of its own. The service therefore records paths such as
    // /api/v1/keys, while the program's error messages name them without the prefix, as /v1/keys.
    sandbox.env["ORVEX_API_URL"] = server.url("/api");
    sandbox.write("orvex.schemas.json", Json::array({kSchema}).dump());
    sandbox.write("ticket.json", kTicket);
    sandbox.write("other.json", kOtherTicket);
  }

  RunResult run(const std::vector<std::string>& args) const { return sandbox.run(args); }

  // The requests the service received with this method.
  std::vector<RecordedRequest> received(const std::string& method) const {
    // Keeps the order in which the requests were recorded, so back() of the result is the latest
    // one with this method.
    std::vector<RecordedRequest> matching;
    for (auto& request : server.requests()) {
      if (request.method == method) matching.push_back(request);
    }
    return matching;
  }

  // The fingerprint the program computes for a state file's text.
  static std::string fingerprint_of(const std::string& state_text, const std::string& model = "default") {
    // Worked out in the test process from the model, the schema and the state's text, to be held
    // against what the program sends or stores. The text must be the one written to the state
    // file, and kSchema must be valid, as the result of its validation is dereferenced.
    return fingerprint(model, *validate_schema(kSchema), Json::parse(state_text));
  }

  // Decides a state with the mock backend and returns the --json output.
  Json decide(const std::string& state_file, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{"decide", "--schema", "support.route", "--state", state_file, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult result = run(args);
    // EXPECT and not ASSERT, because a fatal assertion may only be used in a function that returns
    // void. After a failure the helper goes on.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Output that is not JSON becomes an empty object, so the calling test fails on its
    // comparisons instead of on an exception.
    return parse_json(result.out).value_or(Json::object());
  }

  Sandbox sandbox;
  FakeHttpServer server;
};

// --- publish --remote -------------------------------------------------------

TEST_F(HostedCommandTest, remote_publish_of_an_empty_cache_still_mints_a_key_first) {
  // The minting reply has to give both the key, which is saved, and the account, which is only
  // shown.
  server.reply("POST", "/api/v1/keys", {201, R"({"account":"acct-1","key":"wk-fresh"})"});
  const RunResult result = run({"publish", "--remote"});
  const auto key_file = sandbox.data / "apikey";
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "minted a free write key (account acct-1) → " + key_file.string() +
                            "\nnothing to push — run `orvex decide` first.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(sandbox.read(key_file), "wk-fresh\n");
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type. 0600 lets the owner read and write
  // the key and gives group and others nothing.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const auto requests = server.requests();
  // Minting is the single request, sent without authorization because there is no key yet; with no
  // decision stored, not even the schema is pushed.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/keys");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_FALSE(requests[0].has_header("authorization"));

  // The saved key is used from then on: no second minting.
  const RunResult again = run({"publish", "--remote"});
  EXPECT_EQ(again.out, "nothing to push — run `orvex decide` first.\n");
  // The count has not moved: the second run had a key and nothing to push, so it sent nothing.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HostedCommandTest, remote_publish_pushes_the_schema_and_every_decision) {
  const Json first = decide("ticket.json", {"--model", "zarn-1"});
  const Json second = decide("other.json", {"--model", "zarn-1"});
  sandbox.env["ORVEX_API_KEY"] = "wk-env";
  server.reply("POST", "/api/v1/schemas", {200, "{}"});
  // The body is not JSON on purpose: a decision counts as pushed by the status 200 alone.
  server.reply("PUT", "/api/v1/decisions", {200, "not json"});

  // Trailing slashes on the base URL change nothing but what is printed.
  for (const std::string base : {"/api", "/api///"}) {
    sandbox.env["ORVEX_API_URL"] = server.url(base);
    // The service keeps the requests of both rounds, so each round looks only at those that came
    // after this point.
    const std::size_t before = server.requests().size();
    const RunResult result = run({"publish", "--remote"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "pushed 2 decision(s) for support.route → global index (" + server.url("/api") +
                              ")\nanyone can now:  orvex use --schema <id> --state <file>\n");

    const auto all = server.requests();
    const std::vector<RecordedRequest> requests(all.begin() + static_cast<long>(before), all.end());
    // One schema document and two decisions. A second run sends them all again, although the
    // service took them in the first.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
      EXPECT_EQ(request.header("authorization"), "Bearer wk-env");
      EXPECT_EQ(request.header("content-type"), "application/json");
    }
    // The expected document is the whole schema without its salt, so `owner`, a member the user
    // added, must arrive as well.
    Json pushed_schema = kSchema;
    pushed_schema.erase("salt");
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/schemas");
    // Compared as text and not as JSON, which also pins the order of the members and the absence
    // of spaces.
    EXPECT_EQ(requests[0].body, compact(Json{{"schema", pushed_schema}}));

    // The decisions come in the ledger's order, which is not fixed.
    std::vector<std::string> bodies;
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(requests[i].method, "PUT");
      EXPECT_EQ(requests[i].path, "/api/v1/decisions");
      bodies.push_back(requests[i].body);
    }
    std::vector<std::string> expected;
    for (const Json& decided : {first, second}) {
      // The bundle's model travels, not the model of the publishing run.
      expected.push_back(compact(Json{{"answers", decided["answers"]},
                                      {"confidence", decided["confidence"]},
                                      {"fingerprint", decided["fingerprint"]},
                                      {"model", "zarn-1"},
                                      {"schema_id", "support.route"},
                                      {"schema_version", 3}}));
    }
    std::sort(bodies.begin(), bodies.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected);
  }
  // Two rounds of one schema and two decisions each: 2 POST and 4 PUT, and no minting in between.
  EXPECT_TRUE(received("POST").size() == 2 && received("PUT").size() == 4);
}

// Each decision goes under the model it was decided with, though the bundle
// of its schema names one model only.
TEST_F(HostedCommandTest, remote_publish_pushes_each_decision_under_its_own_model) {
  decide("ticket.json", {"--model", "m1"});
  decide("other.json", {"--model", "m2"});
  sandbox.env["ORVEX_API_KEY"] = "wk-env";
  server.reply("POST", "/api/v1/schemas", {200, "{}"});
  server.reply("PUT", "/api/v1/decisions", {200, "{}"});
  // The run names m3, a model neither decision was made with, so an m3 in a pushed body would show
  // that the run's model had replaced the decision's own.
  const RunResult result = run({"publish", "--remote", "--model", "m3"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("pushed 2 decision(s) for support.route → global index (")) << result.out;

  // A set of pairs, because the order of the pushes is not fixed; the pair ties each model to the
  // right decision.
  std::set<std::pair<std::string, std::string>> pushed;  // fingerprint, model
  for (const auto& request : received("PUT")) {
    const Json body = Json::parse(request.body);
    pushed.emplace(body["fingerprint"], body["model"]);
  }
  EXPECT_EQ(pushed, (std::set<std::pair<std::string, std::string>>{{fingerprint_of(kTicket, "m1"), "m1"},
                                                                    {fingerprint_of(kOtherTicket, "m2"), "m2"}}));
  // The local bundle keeps its format: one model for the schema.
  ASSERT_EQ(run({"publish"}).exit_code, 0);
  const Json bundle = Json::parse(sandbox.read(sandbox.data / "shared" / "support.route.orvex.json"));
  // Which of the two models the bundle names is left open. What counts is that it names one for
  // the schema and none inside a decision.
  EXPECT_TRUE(bundle["model"] == "m1" || bundle["model"] == "m2") << bundle.dump();
  EXPECT_FALSE(bundle["decisions"][0].contains("model"));
}

// A record bought from the catalogue (it carries its publisher) is the
// seller's: pushing it as this account's own would give it away for free.
TEST_F(HostedCommandTest, remote_publish_leaves_out_records_bought_from_the_catalogue) {
  sandbox.env["ORVEX_API_KEY"] = "wk-env";
  server.reply("POST", "/api/v1/recall",
               {200, R"({"hit":true,"charged_micros":1500,"record":{"answers":{"queue":"billing"},)"
                     R"("source":"commons","publisher":"acct-seller"}})"});
  // The price allowed equals the charge of 1500, so the purchase goes through and the record, with
  // its publisher, is kept in the local store.
  ASSERT_EQ(run({"use", "--schema", "support.route", "--state", "ticket.json", "--max-price", "1500"}).exit_code, 0);
  server.reply("POST", "/api/v1/schemas", {200, "{}"});
  server.reply("PUT", "/api/v1/decisions", {200, "{}"});

  RunResult result = run({"publish", "--remote"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The bought record is the only one in the store, so for a push the store is as good as empty.
  EXPECT_EQ(result.out, "nothing to push — run `orvex decide` first.\n");

  // A decision of this account's own now lies beside the bought one. The push must count 1 and
  // send the fingerprint of other.json.
  decide("other.json");
  result = run({"publish", "--remote"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("pushed 1 decision(s) for support.route")) << result.out;
  const auto puts = received("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(Json::parse(puts[0].body)["fingerprint"], fingerprint_of(kOtherTicket));
  // Still kept locally, and still in the bundle a person shares by hand.
  EXPECT_EQ(run({"recall", "--schema", "support.route", "--state", "ticket.json"}).exit_code, 0);
}

// Cases for a second schema and the fixture's, seeded so that there are many
// decisions to push.
class ManyDecisionsTest : public HostedCommandTest {
 protected:
  // The base set-up runs first because it writes a schema file with one schema, which is then
  // replaced by one with two. Cases are seeded through the program's own local publish, and the
  // key is set only afterwards, so the tests start with stored decisions and a service that has
  // received nothing.
  void SetUp() override {
    HostedCommandTest::SetUp();
    const Json second = Json::parse(R"({"id": "support.tone", "version": 1,
      "questions": {"tone": {"type": "choice", "options": ["calm", "angry"]}}})");
    sandbox.write("orvex.schemas.json", Json::array({kSchema, second}).dump());
    for (const std::string schema : {"support.route", "support.tone"}) {
      std::string cases;
      // The text names the schema and a running number, so the 40 states of a schema are all
      // different and give 40 decisions instead of overwriting each other.
      for (int i = 0; i < kPerSchema; ++i) {
        cases += compact(Json{{"state", {{"text", schema + " ticket " + std::to_string(i)}}},
                              {"answers", {{"q", i}}}}) + "\n";
      }
      sandbox.write(schema + ".jsonl", cases);
      const RunResult seeded = run({"publish", "--cases", schema + ".jsonl", "--schema", schema});
      EXPECT_EQ(seeded.exit_code, 0) << seeded.err;
    }
    // With a key set no run mints one, so the POST requests the tests see are schema documents
    // only.
    sandbox.env["ORVEX_API_KEY"] = "wk-env";
    server.reply("POST", "/api/v1/schemas", {200, "{}"});
  }

  // More than the 32 decisions that travel at once: one schema alone can fill the gate, and 8
  // decisions are left to follow. The texts and sums in the tests below spell out 40 and 80, so
  // they must change along with this number.
  static constexpr int kPerSchema = 40;
};

// Several decisions travel at once (the service sees 32 waiting together),
// and a schema's decisions come after its document and before the next one.
TEST_F(ManyDecisionsTest, remote_publish_sends_decisions_several_at_a_time_after_their_schema) {
  // Held until 32 wait together.
  testkit::InFlightGate gate(32);
  // The handler holds its replies back, so a program that sent fewer than 32 at a time would never
  // fill the gate. `gave_up` must be false and `most` exactly 32: the limit is reached and not
  // passed.
  server.reply_with("PUT", "/api/v1/decisions", gate.handler());
  const RunResult result = run({"publish", "--remote"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_FALSE(gate.gave_up());
  EXPECT_EQ(gate.most(), 32);
  EXPECT_NE(result.out.find("pushed 40 decision(s) for support.route → global index"), std::string::npos);
  EXPECT_NE(result.out.find("pushed 40 decision(s) for support.tone → global index"), std::string::npos);

  // Follows the pushes in recorded order. Each document closes the turn of the schema before it:
  // the first POST makes its schema current, the 40 decisions after it must name that schema, and
  // the second POST moves it to `done`. A document for a schema already in `done`, or a decision
  // for one that is not current, fails.
  std::string current;  // the schema whose decisions may come now
  std::set<std::string> done;
  // Each connection has its own remote port, so the ports count connections. The run makes 82
  // requests, 2 documents and 80 decisions, and opening a connection for each would go far beyond
  // 32.
  std::set<int> ports;
  for (const auto& request : server.requests()) {
    const Json body = Json::parse(request.body);
    ports.insert(request.remote_port);
    if (request.method == "POST") {
      EXPECT_FALSE(done.contains(body["schema"]["id"])) << "one document per schema";
      if (!current.empty()) done.insert(current);
      current = body["schema"]["id"];
    } else {
      EXPECT_EQ(body["schema_id"], current) << "a decision outside its schema's turn";
    }
  }
  EXPECT_LE(ports.size(), 32u) << "connections are kept alive";
}

// A connection that drops mid-push fails the command with the error as
// always; what the service acknowledged stays, and the next run pushes the
// rest (the service takes a decision it already has again without complaint).
TEST_F(ManyDecisionsTest, a_dropped_connection_fails_the_push_and_the_next_run_pushes_the_rest) {
  // Guards the three variables below: the service may answer several decisions at once, so the
  // handler can run on several threads.
  std::mutex mutex;
  // Counts decisions only while the service is dropping. Numbers 1 to 10 are acknowledged, and
  // from the 11th on the reply is cut off; once `dropping` is false the count is no longer touched
  // and each decision is taken.
  int answered = 0;
  bool dropping = true;
  std::set<std::string> acknowledged;
  server.reply_with("PUT", "/api/v1/decisions", [&](const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    // The service goes away after ten decisions.
    if (dropping && ++answered > 10) return ScriptedReply{.status = 200, .body = "{}", .cut_off = true};
    acknowledged.insert(Json::parse(request.body)["fingerprint"]);
    return ScriptedReply{200, "{}"};
  });
  RunResult result = run({"publish", "--remote"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_TRUE(result.err.starts_with("orvex: PUT /v1/decisions -> ")) << result.err;
  // A schema's line is printed once all of its decisions are through, and the first schema stopped
  // after 10 of 40.
  EXPECT_EQ(result.out, "") << "no schema was pushed whole";
  {
    // Held in a scope of its own, because the handler takes the same mutex: keeping it during the
    // next run would block the service's replies.
    std::lock_guard lock(mutex);
    EXPECT_EQ(acknowledged.size(), 10u);
    // Ten were answered and up to 32 more may have been under way when the failure was noticed, so
    // at most 42 may arrive. A program that went on after the failure would send all 40 of the
    // schema and start on the next.
    EXPECT_LE(received("PUT").size(), 10u + 32u) << "decisions were sent after the failure";
    dropping = false;
  }

  result = run({"publish", "--remote"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("pushed 40 decision(s) for support.route"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("pushed 40 decision(s) for support.tone"), std::string::npos) << result.out;
  std::lock_guard lock(mutex);
  // Two schemas of 40. The set counts a fingerprint once, so the ten that are sent again do not
  // raise the sum.
  EXPECT_EQ(acknowledged.size(), 80u);
}

TEST_F(HostedCommandTest, remote_publish_takes_the_key_file_when_the_variable_is_empty) {
  decide("ticket.json");
  // Spaces and blank lines around the key must be stripped; the header checked below carries the
  // bare key.
  sandbox.write(sandbox.data / "apikey", "  wk-from-file \n\n");
  // An empty variable counts as unset, so the key file is used and nothing is minted: the one POST
  // is the schema document.
  sandbox.env["ORVEX_API_KEY"] = "";
  server.reply("POST", "/api/v1/schemas", {200, "{}"});
  server.reply("PUT", "/api/v1/decisions", {200, "{}"});
  const RunResult result = run({"publish", "--remote"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("pushed 1 decision(s) for support.route")) << result.out;
  EXPECT_TRUE(received("POST").size() == 1 && received("PUT").size() == 1);
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("authorization"), "Bearer wk-from-file");
  // The key file had no record of its catalogue: this one, which took it, is now it.
  EXPECT_EQ(sandbox.read(sandbox.data / "apikey.url"), server.url("/api") + "\n");
}

TEST_F(HostedCommandTest, remote_publish_stops_at_the_first_failed_request) {
  decide("ticket.json");
  sandbox.env["ORVEX_API_KEY"] = "wk-env";
  // The service's own message, not the status, becomes the error. The schema goes first, so its
  // refusal means that no decision is sent at all.
  server.reply("POST", "/api/v1/schemas", {500, R"({"message":"schema rejected: too many questions"})"});
  const RunResult result = run({"publish", "--remote"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "orvex: schema rejected: too many questions\n");
  EXPECT_TRUE(received("PUT").empty());
}

TEST_F(HostedCommandTest, remote_publish_reports_a_failed_minting) {
  // The status is a success, but the reply lacks the key. The run must stop there and leave no key
  // file behind, since a later run would take that file for a saved key.
  server.reply("POST", "/api/v1/keys", {200, R"({"account":"acct-1"})"});
  const RunResult result = run({"publish", "--remote"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "orvex: no key in response\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox.data / "apikey"));
}

TEST_F(HostedCommandTest, remote_mode_wins_over_price) {
  // With a key at hand nothing needs minting, so an empty request list shows that --price did not
  // lead to a listing either.
  sandbox.env["ORVEX_API_KEY"] = "wk-env";
  const RunResult result = run({"publish", "--price", "2500", "--remote", "--schema", "support.route"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "nothing to push — run `orvex decide` first.\n");
  EXPECT_TRUE(server.requests().empty());
}

// --- publish --price --------------------------------------------------------

TEST_F(HostedCommandTest, price_needs_a_schema_then_an_integer_and_sends_nothing_otherwise) {
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  // The schema is checked before the price, so "abc" without a schema is told about the schema.
  // The price must be a plain whole number: a plus sign, a leading space, a fraction and an empty
  // or absent value are refused. 9223372036854775808 is one more than the largest signed 64-bit
  // number.
  const std::vector<Case> cases = {
      {{"publish", "--price", "abc"}, "orvex: --schema required\n"},
      {{"publish", "--price", "abc", "--schema", "nope"}, ""},  // the resolver's own message
      {{"publish", "--price", "abc", "--schema", "support.route"}, "orvex: --price must be an integer (micros)\n"},
      {{"publish", "--schema", "support.route", "--price", "1.5"}, "orvex: --price must be an integer (micros)\n"},
      {{"publish", "--schema", "support.route", "--price", "+5"}, "orvex: --price must be an integer (micros)\n"},
      {{"publish", "--schema", "support.route", "--price", " 5"}, "orvex: --price must be an integer (micros)\n"},
      {{"publish", "--schema", "support.route", "--price="}, "orvex: --price must be an integer (micros)\n"},
      {{"publish", "--schema", "support.route", "--price", "9223372036854775808"},
       "orvex: --price must be an integer (micros)\n"},
      {{"publish", "--schema", "support.route", "--price"}, "orvex: --price must be an integer (micros)\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    // An empty text in the table stands for a message this test does not pin; then only the
    // program's prefix is checked.
    if (!c.want_err.empty()) {
      EXPECT_EQ(result.err, c.want_err);
    } else {
      EXPECT_TRUE(result.err.starts_with("orvex: ")) << result.err;
    }
  }
  // Checked once for the whole table: none of the refused commands reached the service.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HostedCommandTest, price_lists_the_schema_at_the_service_price_or_the_requested_one) {
  struct Case {
    std::string price;
    std::string reply;
    std::string want_out;
  };
  // Prices are in millionths, so 2500 is shown as 0.002500. A whole number in the reply's listing
  // wins, giving 0.003000 for 3000, while the string "3000" is passed over in favour of the price
  // asked for. -7 keeps its sign although its whole part is 0, and the largest signed 64-bit
  // number is shown without loss.
  const std::vector<Case> cases = {
      {"2500", "{}", "listed support.route at 0.002500 per recall\n"},
      {"2500", "not json", "listed support.route at 0.002500 per recall\n"},
      {"2500", R"({"listing":{"id":"L1","price_micros":3000}})", "listed support.route at 0.003000 per recall\n"},
      {"2500", R"({"listing":{"price_micros":"3000"}})", "listed support.route at 0.002500 per recall\n"},
      {"-7", "{}", "listed support.route at -0.000007 per recall\n"},
      {"9223372036854775807", "{}", "listed support.route at 9223372036854.775807 per recall\n"},
  };
  sandbox.env["ORVEX_API_KEY"] = "wk-env";
  for (const Case& c : cases) {
    server.reply("POST", "/api/v1/listings", {200, c.reply});
    const std::size_t before = server.requests().size();
    const RunResult result = run({"publish", "--schema", "support.route", "--price", c.price, "--model", "zarn-1"});
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.want_out);
    const auto requests = server.requests();
    // One request for each listing: no schema document goes ahead of it.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, "/api/v1/listings");
    EXPECT_EQ(requests.back().header("authorization"), "Bearer wk-env");
    // The body carries the price from the command line, whatever price the service then names in
    // its reply.
    EXPECT_EQ(requests.back().body,
              R"({"model":"zarn-1","price_micros":)" + c.price + R"(,"schema_id":"support.route"})");
  }
  // Listing never mints a key.
  EXPECT_FALSE(std::filesystem::exists(sandbox.data / "apikey"));
}

// --- use --------------------------------------------------------------------

TEST_F(HostedCommandTest, use_sends_the_fingerprint_and_shows_hit_miss_or_payment) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    ScriptedReply reply;
    int want_code;
    std::string want_out;
  };
  // The exit code tells the outcomes apart: 0 for a hit, 3 for a miss, 2 when payment is required.
  // `hit` counts only as the JSON value true, so the string "true" is a miss. The advice on a
  // payment depends on what stands in the way: with 9000 in the wallet, a price of 1500 and a
  // ceiling of 1000, it is the ceiling and not the balance. Members absent from the reply are
  // shown as null, 0 or nothing.
  const std::vector<Case> cases = {
      {"hit",
       {},
       {200, R"({"hit":true,"charged_micros":1500,"record":{"answers":{"queue":"billing"},"source":"zarn"}})"},
       0,
       "HIT  charged 0.001500\n{\"queue\":\"billing\"}\n"},
      {"hit without record or charge", {}, {200, R"({"hit":true})"}, 0, "HIT  charged 0.000000\nnull\n"},
      {"miss", {}, {200, R"({"hit":false})"}, 3, "miss\n"},
      {"hit not a boolean", {}, {200, R"({"hit":"true","record":{"answers":{}}})"}, 3, "miss\n"},
      {"body not json", {}, {200, "<html>"}, 3, "miss\n"},
      {"payment",
       {},
       {402, R"({"error":"payment_required","listing":{"id":"L1","price_micros":1500}})"},
       2,
       "payment required: 0.001500/recall  (pass --listing L1)\n"},
      // With the listing already named, the line says what is missing instead.
      {"payment with the listing named",
       {"--listing", "L1", "--max-price", "1500"},
       {402, R"({"error":"payment_required","listing":{"id":"L1","price_micros":1500}})"},
       2,
       "payment required: 0.001500/recall  (your wallet holds too little — top it up with `orvex wallet deposit "
       "<micros>`)\n"},
      {"payment with the listing named and the balance told",
       {"--listing", "L1", "--max-price", "1500"},
       {402, R"({"error":"payment_required","listing":{"id":"L1","price_micros":1500},"balance_micros":500})"},
       2,
       "payment required: 0.001500/recall  (your wallet holds 0.000500 — top it up with `orvex wallet deposit "
       "<micros>`)\n"},
      {"payment above the price allowed",
       {"--listing", "L1", "--max-price", "1000"},
       {402, R"({"error":"payment_required","listing":{"id":"L1","price_micros":1500},"balance_micros":9000})"},
       2,
       "payment required: 0.001500/recall  (more than the 0.001000 you allowed — pass --max-price <micros> to pay "
       "it)\n"},
      {"payment without listing", {}, {402, R"({"error":"payment_required"})"}, 2,
       "payment required: 0.000000/recall  (pass --listing )\n"},
  };
  // The cases name no model, so all of them ask for the decision of the default model.
  const std::string print = fingerprint_of(kTicket);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("POST", "/api/v1/recall", c.reply);
    const std::size_t before = server.requests().size();
    std::vector<std::string> args{"use", "--schema", "support.route", "--state", "ticket.json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult result = run(args);
    EXPECT_EQ(result.exit_code, c.want_code) << result.err;
    EXPECT_EQ(result.out, c.want_out);
    EXPECT_EQ(result.err, "");
    const auto requests = server.requests();
    // A payment requirement does not lead to a second request; paying takes a new run by the user.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, "/api/v1/recall");
    Json want_body{{"fingerprint", print}, {"model", "default"}, {"schema_id", "support.route"}};
    // A case with extra arguments must name listing L1 and end with the price allowed, because the
    // expected body is built from the last word. A case of another shape needs this block changed.
    if (!c.extra.empty()) {
      want_body["listing_id"] = "L1";
      want_body["max_price_micros"] = std::stoll(c.extra.back());
    }
    EXPECT_EQ(requests.back().body, compact(want_body));
  }
}

TEST_F(HostedCommandTest, use_with_json_prints_the_reply_and_stores_nothing) {
  struct Case {
    ScriptedReply reply;
    int want_code;
    std::string want_out;
  };
  // With --json a payment requirement exits 3 like a miss, and the reply shows which it was. The
  // reply is printed on one line with its members sorted, and an empty body becomes an empty
  // object, so the output can be parsed in each of these cases.
  const std::vector<Case> cases = {
      {{200, R"({"record":{"answers":{"queue":"billing"}}, "hit":true, "charged_micros":0})"}, 0,
       R"({"charged_micros":0,"hit":true,"record":{"answers":{"queue":"billing"}}})"
       "\n"},
      {{200, R"({"hit":false})"}, 3, "{\"hit\":false}\n"},
      {{402, R"({"error":"payment_required","listing":{"id":"L1","price_micros":1500}})"}, 3,
       R"({"error":"payment_required","listing":{"id":"L1","price_micros":1500}})"
       "\n"},
      {{200, ""}, 3, "{}\n"},
  };
  for (const Case& c : cases) {
    server.reply("POST", "/api/v1/recall", c.reply);
    const RunResult result = run({"use", "--schema", "support.route", "--state", "ticket.json", "--json"});
    EXPECT_EQ(result.exit_code, c.want_code) << c.reply.body;
    EXPECT_EQ(result.out, c.want_out);
  }
  // Even the hit was not kept: recall still misses.
  EXPECT_EQ(run({"recall", "--schema", "support.route", "--state", "ticket.json"}).exit_code, 3);
}

TEST_F(HostedCommandTest, use_hit_is_kept_so_recall_answers_locally) {
  // The reply has no `source`, which makes the program fall back on one of its own.
  server.reply("POST", "/api/v1/recall",
               {200, R"({"hit":true,"charged_micros":200,"record":{"answers":{"queue":"technical"},)"
                     R"("confidence":0.75,"publisher":"alice"}})"});
  const RunResult used = run({"use", "--schema", "support.route", "--state", "ticket.json", "--model", "zarn-1"});
  ASSERT_EQ(used.exit_code, 0) << used.err;
  EXPECT_EQ(used.out, "HIT  charged 0.000200\n{\"queue\":\"technical\"}\n");

  // The record lacks a source, so it is kept as "commons"; only the model of
  // the run finds it.
  const RunResult recalled = run({"recall", "--schema", "support.route", "--state", "ticket.json", "--model", "zarn-1"});
  EXPECT_EQ(recalled.exit_code, 0) << recalled.err;
  EXPECT_EQ(recalled.out, "HIT commons\n{\"queue\":\"technical\"}\n");
  EXPECT_EQ(run({"recall", "--schema", "support.route", "--state", "ticket.json"}).exit_code, 3);

  // The stored record carries the publisher and the schema document it answers.
  const std::string ledger = sandbox.read(sandbox.data / "ledger.log");
  EXPECT_NE(ledger.find(R"("publisher":"alice")"), std::string::npos) << ledger;
  EXPECT_NE(ledger.find(R"("owner":"ops")"), std::string::npos) << ledger;
  EXPECT_NE(ledger.find(fingerprint_of(kTicket, "zarn-1")), std::string::npos) << ledger;

  // A later hit with its own source replaces the stored record.
  server.reply("POST", "/api/v1/recall",
               {200, R"({"hit":true,"record":{"answers":{"queue":"billing"},"source":"zarn"}})"});
  ASSERT_EQ(run({"use", "--schema", "support.route", "--state", "ticket.json", "--model", "zarn-1"}).exit_code, 0);
  // The same fingerprint now gives the new answer and the new source, so the later hit took the
  // place of the earlier one.
  EXPECT_EQ(run({"recall", "--schema", "support.route", "--state", "ticket.json", "--model", "zarn-1"}).out,
            "HIT zarn\n{\"queue\":\"billing\"}\n");
}

// use --max-age sends the limit, and checks the answer against it too: a
// catalogue that ignores the member may answer an old record (or one without
// a time), which is then a miss, kept nowhere.
TEST_F(HostedCommandTest, use_with_a_limit_refuses_an_answer_older_than_it) {
  // Builds a hit whose time is the caller's choice. An empty text leaves `created_at` out
  // altogether, which is a different case from a time that cannot be read.
  const auto record_at = [](const std::string& created) {
    return ScriptedReply{200, R"({"hit":true,"charged_micros":200,"record":{"answers":{"queue":"technical"},)"
                              R"("confidence":0.75,"publisher":"alice")" +
                                  (created.empty() ? std::string() : R"(,"created_at":")" + created + "\"") + "}}"};
  };
  const std::string now = utc_timestamp();
  struct Case {
    const char* name;
    std::string created_at;
    int want_code;
    std::string want_out;
  };
  // The limit is 1h, so two hours is too old; a missing or unreadable time counts as too old as
  // well. The accepted case has to stay last: its answer is kept, and a recall after it would find
  // it where the refused cases expect a miss.
  const std::vector<Case> cases{
      {"no time", "", 3, "miss\n"},
      {"a time that is no time", "yesterday", 3, "miss\n"},
      {"two hours old", utc_timestamp(std::chrono::system_clock::now() - std::chrono::hours(2)), 3, "miss\n"},
      {"just made", now, 0, "HIT  charged 0.000200\n{\"queue\":\"technical\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("POST", "/api/v1/recall", record_at(c.created_at));
    const RunResult used = run({"use", "--schema", "support.route", "--state", "ticket.json", "--max-age", "1h"});
    EXPECT_EQ(used.exit_code, c.want_code) << used.err;
    EXPECT_EQ(used.out, c.want_out);
    if (c.want_code == 3) {
      // The service has charged for the answer even though it is refused, so the user is told the
      // amount.
      EXPECT_NE(used.err.find("older than the freshness limit (charged 0.000200)"), std::string::npos) << used.err;
      EXPECT_EQ(run({"recall", "--schema", "support.route", "--state", "ticket.json"}).exit_code, 3);
    }
  }
  const auto asked = received("POST");
  ASSERT_FALSE(asked.empty());
  // 1h is sent as 3600 seconds.
  EXPECT_EQ(parse_json(asked.back().body).value_or(Json())["max_age_seconds"], 3600) << asked.back().body;

  // With --json the reply is printed as it came, marked stale, and exits 3.
  server.reply("POST", "/api/v1/recall", record_at(""));
  const RunResult json = run({"use", "--schema", "support.route", "--state", "ticket.json", "--max-age", "7d", "--json"});
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_EQ(parse_json(json.out).value_or(Json())["stale"], true) << json.out;
  // 7d is sent as 7 × 86400 = 604800 seconds.
  EXPECT_EQ(parse_json(received("POST").back().body).value_or(Json())["max_age_seconds"], 604800);

  // Without a limit nothing is sent and the answer counts as before.
  run({"use", "--schema", "support.route", "--state", "other.json"});
  EXPECT_FALSE(parse_json(received("POST").back().body).value_or(Json()).contains("max_age_seconds"));
}

TEST_F(HostedCommandTest, use_checks_its_arguments_before_asking) {
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  // A negative limit is refused like a word. The arguments are settled before the service is
  // asked, so no mistake here can lead to a charge.
  const std::vector<Case> cases = {
      {{"use", "--state", "ticket.json"}, "orvex: --schema required\n"},
      {{"use", "--schema", "support.route"}, "orvex: --state <file|-> required\n"},
      {{"use", "--schema", "support.route", "--state", "ticket.json", "--max-age", "soon"},
       "orvex: --max-age: \"soon\" is not a freshness limit (seconds, or a whole number with s, m, h or d, such as "
       "90s, 15m, 12h, 7d)\n"},
      {{"use", "--schema", "support.route", "--state", "ticket.json", "--max-age", "-5"},
       "orvex: --max-age: \"-5\" is not a freshness limit (seconds, or a whole number with s, m, h or d, such as "
       "90s, 15m, 12h, 7d)\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, c.want_err);
  }
  EXPECT_TRUE(server.requests().empty());
}

// --- market, usage, earnings ------------------------------------------------

TEST_F(HostedCommandTest, market_pads_ids_and_fills_missing_members) {
  // The entries try the first column, padded to 24 characters: a short id, one of exactly 24 and a
  // longer one, which is shown whole and pushes the rest along. A count of recalls given as 3.0 is
  // no whole number and shows as 0. An empty object, and an entry that is no object, still get a
  // row with empty names and zeros.
  server.reply("GET", "/api/v1/listings",
               {200, R"({"listings":[
                 {"schema_id":"support.route","price_micros":1500,"publisher":"alice","recalls":12},
                 {"schema_id":"exactly.twenty.four.char","price_micros":1000000,"publisher":"bo","recalls":3.0},
                 {"schema_id":"a.schema.id.longer.than.the.column","price_micros":20000,"publisher":"carol"},
                 {},
                 "not an object"]})"});
  const RunResult result = run({"market"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "support.route            0.001500/recall  by alice  (12 recalls)\n"
            "exactly.twenty.four.char 1.000000/recall  by bo  (0 recalls)\n"
            "a.schema.id.longer.than.the.column 0.020000/recall  by carol  (0 recalls)\n"
            "                         0.000000/recall  by   (0 recalls)\n"
            "                         0.000000/recall  by   (0 recalls)\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v1/listings");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(HostedCommandTest, market_without_listings_says_so) {
  // A missing list, one of the wrong type, an empty body and a body that is not JSON are all taken
  // as a catalogue without listings, and the command succeeds.
  for (const std::string body : {R"({"listings":[]})", "{}", "not json", R"({"listings":"many"})", ""}) {
    server.reply("GET", "/api/v1/listings", {200, body});
    const RunResult result = run({"market"});
    EXPECT_EQ(result.exit_code, 0) << body;
    EXPECT_EQ(result.out, "no listings\n") << body;
  }
}

TEST_F(HostedCommandTest, usage_and_earnings_print_the_body_compactly) {
  // The members arrive in another order and with spaces; they are printed sorted and without them.
  server.reply("GET", "/api/v1/usage", {200, R"({ "recalls": 3, "account": "acct-1", "spent_micros": 4500 })"});
  // A successful reply that is not JSON is printed as an empty object, so the output stays
  // parseable.
  server.reply("GET", "/api/v1/earnings", {200, "not json"});
  sandbox.env["ORVEX_API_KEY"] = "wk-env";
  const RunResult usage = run({"usage"});
  EXPECT_EQ(usage.exit_code, 0) << usage.err;
  EXPECT_EQ(usage.out, R"({"account":"acct-1","recalls":3,"spent_micros":4500})"
                       "\n");
  const RunResult earnings = run({"earnings"});
  EXPECT_EQ(earnings.exit_code, 0) << earnings.err;
  EXPECT_EQ(earnings.out, "{}\n");
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("authorization"), "Bearer wk-env");
}

TEST_F(HostedCommandTest, service_errors_become_the_commands_error) {
  struct Case {
    std::vector<std::string> args;
    std::string method, path;
    ScriptedReply reply;
    std::string want_err;
  };
  // A message in the reply is used when it is a text that is not empty. Otherwise the error names
  // the method, the path without the /api prefix and the status, as for the empty message on
  // listings and the bodies that are no JSON.
  const std::vector<Case> cases = {
      {{"usage"}, "GET", "/api/v1/usage", {500, ""}, "orvex: GET /v1/usage -> HTTP 500\n"},
      {{"usage"}, "GET", "/api/v1/usage", {500, R"({"message":"boom"})"}, "orvex: boom\n"},
      {{"earnings"}, "GET", "/api/v1/earnings", {401, R"({"message":"invalid key"})"}, "orvex: invalid key\n"},
      {{"wallet"}, "GET", "/api/v1/wallet", {500, "oops"}, "orvex: GET /v1/wallet -> HTTP 500\n"},
      {{"market"}, "GET", "/api/v1/listings", {404, R"({"message":""})"}, "orvex: GET /v1/listings -> HTTP 404\n"},
      {{"wallet", "deposit", "5"}, "POST", "/api/v1/wallet/deposit", {400, "{}"},
       "orvex: POST /v1/wallet/deposit -> HTTP 400\n"},
      {{"use", "--schema", "support.route", "--state", "ticket.json"}, "POST", "/api/v1/recall", {503, ""},
       "orvex: POST /v1/recall -> HTTP 503\n"},
  };
  for (const Case& c : cases) {
    server.reply(c.method, c.path, c.reply);
    const RunResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.path;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.want_err);
  }
}

TEST_F(HostedCommandTest, unreachable_service_is_an_error) {
  // Nothing is expected to listen on a port that was just free, so the connection itself fails and
  // there is no HTTP status to report.
  sandbox.env["ORVEX_API_URL"] = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/api";
  sandbox.env["ORVEX_API_KEY"] = "wk-secret";
  for (const auto& [args, prefix] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"wallet"}, "orvex: GET /v1/wallet -> "},
           {{"publish", "--remote"}, "orvex: POST /v1/schemas -> "},
       }) {
    // Without a decision the publish would end at "nothing to push" and never try the service. The
    // schema document is the first thing it sends, which is why the error names that path.
    if (args[0] == "publish") decide("ticket.json");
    const RunResult result = run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(prefix)) << result.err;
    // A reason must follow the prefix, not just the line break that ends the message.
    EXPECT_GT(result.err.size(), prefix.size() + 1);
    // The key was set for the run and must not turn up in the text the user sees, which may be
    // copied into logs.
    EXPECT_EQ(result.err.find("wk-secret"), std::string::npos);
  }
}

// --- wallet -----------------------------------------------------------------

TEST_F(HostedCommandTest, wallet_shows_the_account_balance) {
  struct Case {
    std::string body;
    std::string want_out;
  };
  // A reply without an account shows "?", and one without a balance shows zero. -300 keeps its
  // sign although its whole part is 0.
  const std::vector<Case> cases = {
      {R"({"account":"acct-1","balance_micros":2500000})", "acct-1: 2.500000\n"},
      {R"({"balance_micros":1200})", "?: 0.001200\n"},
      {R"({"account":"acct-1","balance_micros":-300})", "acct-1: -0.000300\n"},
      {"not json", "?: 0.000000\n"},
  };
  for (const Case& c : cases) {
    server.reply("GET", "/api/v1/wallet", {200, c.body});
    // `wallet` alone and `wallet balance` are the same command, and both use the one path checked
    // at the end.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"wallet"}, std::vector<std::string>{"wallet", "balance"}}) {
      const RunResult result = run(args);
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.out, c.want_out);
    }
  }
  for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/api/v1/wallet");
}

TEST_F(HostedCommandTest, deposit_sends_signed_integers_only) {
  // Adds the amount it received to 1000000, so the balance printed depends on what was really
  // sent: 5000 gives 1005000, shown as 1.005000, and -5 gives 999995, shown as 0.999995.
  server.reply_with("POST", "/api/v1/wallet/deposit", [](const RecordedRequest& request) {
    const Json body = Json::parse(request.body);
    return ScriptedReply{200, compact(Json{{"balance_micros", 1000000 + body["micros"].get<long long>()}})};
  });
  // An absent or empty amount, a fraction, a word, a number with a letter behind it and one too
  // large for 64 bits get the same usage line, and none of them reaches the service.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"wallet", "deposit"}, {"wallet", "deposit", "1.5"}, {"wallet", "deposit", "abc"},
           {"wallet", "deposit", ""}, {"wallet", "deposit", "5x"}, {"wallet", "deposit", "99999999999999999999"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "orvex: usage: orvex wallet deposit <micros>\n");
  }
  EXPECT_TRUE(server.requests().empty());

  struct Case {
    std::string amount, want_body, want_out;
  };
  for (const Case& c : std::vector<Case>{{"5000", R"({"micros":5000})", "balance 1.005000\n"},
                                         {"-5", R"({"micros":-5})", "balance 0.999995\n"}}) {
    const RunResult result = run({"wallet", "deposit", c.amount});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.want_out);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().path, "/api/v1/wallet/deposit");
    EXPECT_EQ(requests.back().body, c.want_body);
  }

  // A successful reply without a balance is shown as zero and not treated as an error.
  server.reply("POST", "/api/v1/wallet/deposit", {200, "{}"});
  EXPECT_EQ(run({"wallet", "deposit", "7"}).out, "balance 0.000000\n");
}

TEST_F(HostedCommandTest, empty_key_variable_sends_no_authorization) {
  server.reply("GET", "/api/v1/wallet", {200, R"({"account":"acct-1","balance_micros":0})"});
  // There is no key file either, so the header must be left out altogether, not sent with an empty
  // key.
  sandbox.env["ORVEX_API_KEY"] = "";
  ASSERT_EQ(run({"wallet"}).exit_code, 0);
  sandbox.env["ORVEX_API_KEY"] = "wk-1";
  ASSERT_EQ(run({"wallet"}).exit_code, 0);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].has_header("authorization"));
  EXPECT_EQ(requests[1].header("authorization"), "Bearer wk-1");
}

// Without a key in the environment, every command that talks to the service
// sends the key a publish saved in the data directory, and none mints one.
TEST_F(HostedCommandTest, saved_key_is_sent_when_the_variable_is_unset_or_empty) {
  server.reply("GET", "/api/v1/wallet", {200, R"({"account":"acct-1","balance_micros":0})"});
  server.reply("GET", "/api/v1/usage", {200, "{}"});
  server.reply("GET", "/api/v1/earnings", {200, "{}"});
  server.reply("GET", "/api/v1/listings", {200, R"({"listings":[]})"});
  server.reply("POST", "/api/v1/recall", {200, R"({"hit":false})"});
  server.reply("POST", "/api/v1/listings", {200, R"({"price_micros":5})"});
  // Written by hand, without a record of the catalogue it belongs to; the service here accepts it,
  // so it goes on being sent.
  sandbox.write(sandbox.data / "apikey", "wk-saved\n");
  const std::vector<std::vector<std::string>> commands = {
      {"wallet"}, {"usage"}, {"earnings"}, {"market"},
      {"use", "--schema", "support.route", "--state", "ticket.json"},
      {"publish", "--schema", "support.route", "--price", "5"},
  };
  // First the variable is absent, then it is present but empty; the key file must be used in both
  // cases.
  for (const std::optional<std::string>& variable : {std::optional<std::string>(), std::optional<std::string>("")}) {
    if (variable) {
      sandbox.env["ORVEX_API_KEY"] = *variable;
    } else {
      sandbox.env.erase("ORVEX_API_KEY");
    }
    for (const auto& command : commands) {
      SCOPED_TRACE(command.front() + (variable ? " (empty variable)" : " (unset variable)"));
      const std::size_t before = server.requests().size();
      const RunResult result = run(command);
      // The scripted recall is a miss, which exits 3, while the other commands exit 0. Ruling out
      // 2, the code for an error, covers both.
      EXPECT_NE(result.exit_code, 2) << result.err;
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), before + 1) << "one request, no key minted";
      EXPECT_EQ(requests.back().header("authorization"), "Bearer wk-saved");
    }
  }
  sandbox.env["ORVEX_API_KEY"] = "wk-env";
  ASSERT_EQ(run({"wallet"}).exit_code, 0);
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer wk-env") << "the variable wins";
  // The key from the environment was used for the run only and did not overwrite the saved one.
  EXPECT_EQ(sandbox.read(sandbox.data / "apikey"), "wk-saved\n");
}

// --- keys and the catalogues that minted them ---------------------------------

// The commands that send the saved key, each with the reply the fake gives it.
struct KeyedCommand {
  // `method` and `path` name the request that `args` leads to, so that a test can script the reply
  // for it. The two must agree, or the scripted reply never applies.
  std::vector<std::string> args;
  std::string method, path;
};
// `publish --remote` is not in this list, because it mints a key when it has none instead of going
// on without one.
const std::vector<KeyedCommand> kKeyedCommands = {
    {{"wallet"}, "GET", "/api/v1/wallet"},
    {{"wallet", "deposit", "5"}, "POST", "/api/v1/wallet/deposit"},
    {{"usage"}, "GET", "/api/v1/usage"},
    {{"earnings"}, "GET", "/api/v1/earnings"},
    {{"market"}, "GET", "/api/v1/listings"},
    {{"use", "--schema", "support.route", "--state", "ticket.json"}, "POST", "/api/v1/recall"},
    {{"publish", "--schema", "support.route", "--price", "5"}, "POST", "/api/v1/listings"},
};

// Runs two catalogues side by side over one data directory. `server` mints wk-a and `other` mints
// wk-b, so the authorization header of a request tells which catalogue its key came from. Tests
// choose the catalogue for each run with run_at and read the headers back with keys_seen.
class TwoCataloguesTest : public HostedCommandTest {
 protected:
  void SetUp() override {
    HostedCommandTest::SetUp();
    // Both catalogues accept every command at first. A test that needs a refusal scripts the path
    // again, and the later reply is the one that holds.
    for (FakeHttpServer* catalogue : {&server, &other}) {
      for (const KeyedCommand& command : kKeyedCommands) catalogue->reply(command.method, command.path, {200, "{}"});
      catalogue->reply("POST", "/api/v1/schemas", {200, "{}"});
      catalogue->reply("PUT", "/api/v1/decisions", {200, "{}"});
    }
    server.reply("POST", "/api/v1/keys", {201, R"({"account":"acct-a","key":"wk-a"})"});
    other.reply("POST", "/api/v1/keys", {201, R"({"account":"acct-b","key":"wk-b"})"});
  }

  RunResult run_at(const FakeHttpServer& catalogue, const std::vector<std::string>& args) {
    // The address stays set after the run, so a plain run or decide that follows is pointed at the
    // same catalogue.
    sandbox.env["ORVEX_API_URL"] = catalogue.url("/api");
    return run(args);
  }

  // The authorization header of every request the catalogue received.
  static std::set<std::string> keys_seen(const FakeHttpServer& catalogue) {
    // A request without the header adds an empty text, so "" in the result means that at least one
    // request came without a key.
    std::set<std::string> keys;
    for (const auto& request : catalogue.requests()) keys.insert(request.header("authorization"));
    return keys;
  }

  FakeHttpServer other;
};

TEST_F(TwoCataloguesTest, a_saved_key_is_sent_only_to_the_catalogue_that_minted_it) {
  // There is nothing to push yet, so this run only mints wk-a and records in apikey.url where it
  // came from.
  ASSERT_EQ(run_at(server, {"publish", "--remote"}).exit_code, 0);
  EXPECT_EQ(sandbox.read(sandbox.data / "apikey.url"), server.url("/api") + "\n");

  // Every command for the other catalogue goes without the key; the other
  // catalogue refuses it for want of one, and the user learns why.
  other.reply_default({401, R"({"message":"missing or unknown API key"})"});
  // This help takes the place of the service's own message, because no key was sent and the user
  // has to know why. It names the catalogue asked as well as the one the saved key belongs to.
  const std::string help = "orvex: no API key saved for " + other.url("/api") +
                           " (saved keys go only to the catalogue that minted them: " + server.url("/api") +
                           ") — get one there with `orvex publish --remote`, or set ORVEX_API_KEY\n";
  for (const KeyedCommand& command : kKeyedCommands) {
    SCOPED_TRACE(command.args.front());
    other.reply(command.method, command.path, {401, R"({"message":"missing or unknown API key"})"});
    const RunResult result = run_at(other, command.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, help);
  }
  // The empty text alone: no request to the other catalogue carried a key, wk-a included.
  EXPECT_EQ(keys_seen(other), std::set<std::string>{""});

  // A key set explicitly goes wherever the user sends it.
  other.reply("GET", "/api/v1/wallet", {200, "{}"});
  sandbox.env["ORVEX_API_KEY"] = "wk-explicit";
  ASSERT_EQ(run_at(other, {"wallet"}).exit_code, 0);
  EXPECT_EQ(other.requests().back().header("authorization"), "Bearer wk-explicit");
}

TEST_F(TwoCataloguesTest, each_catalogue_gets_a_key_of_its_own_and_keeps_it) {
  // Done before there is a decision, so that the first catalogue only mints. The decision is made
  // in between, and the second catalogue then mints and pushes in one run.
  RunResult result = run_at(server, {"publish", "--remote"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  decide("ticket.json");
  result = run_at(other, {"publish", "--remote"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "minted a free write key (account acct-b) → " + (sandbox.data / "apikey.2").string() +
                            "\npushed 1 decision(s) for support.route → global index (" + other.url("/api") +
                            ")\nanyone can now:  orvex use --schema <id> --state <file>\n");
  // The second key goes into a numbered file of its own, and the first file is left as it was.
  EXPECT_EQ(sandbox.read(sandbox.data / "apikey"), "wk-a\n");
  EXPECT_EQ(sandbox.read(sandbox.data / "apikey.2"), "wk-b\n");

  for (const KeyedCommand& command : kKeyedCommands) {
    // `use` gets an empty object, which is a miss with exit code 3, so only the error code 2 is
    // ruled out.
    ASSERT_EQ(run_at(server, command.args).exit_code == 2, false) << command.args.front();
    ASSERT_EQ(run_at(other, command.args).exit_code == 2, false) << command.args.front();
  }
  ASSERT_EQ(run_at(server, {"publish", "--remote"}).exit_code, 0);
  // Minting asks without a key; everything else carries the catalogue's own.
  EXPECT_EQ(keys_seen(server), (std::set<std::string>{"", "Bearer wk-a"}));
  EXPECT_EQ(keys_seen(other), (std::set<std::string>{"", "Bearer wk-b"}));
  for (const FakeHttpServer* catalogue : {&server, &other}) {
    int minted = 0;
    // The comparison adds 1 for a minting request and 0 for any other. The first catalogue was
    // published to twice and still minted once.
    for (const auto& request : catalogue->requests()) minted += request.path == "/api/v1/keys";
    EXPECT_EQ(minted, 1);
  }
}

// A key file from before keys were tied to catalogues belongs to the first
// catalogue it is sent to, and from then on to that one only.
TEST_F(TwoCataloguesTest, an_older_key_file_belongs_to_the_first_catalogue_it_is_sent_to) {
  sandbox.write(sandbox.data / "apikey", "wk-old\n");
  // Not to a catalogue that was never reached (a mistyped address), nor to
  // one that does not know the key.
  sandbox.env["ORVEX_API_URL"] = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/api";
  // The connection fails, so no catalogue has accepted the key and none may claim it.
  EXPECT_EQ(run({"wallet"}).exit_code, 2);
  other.reply("GET", "/api/v1/wallet", {401, R"({"message":"missing or unknown API key"})"});
  // The service's message is shown as it came, since this time a key was sent and refused; the
  // help about a missing key would be wrong here.
  EXPECT_EQ(run_at(other, {"wallet"}).err, "orvex: missing or unknown API key\n");
  EXPECT_EQ(other.requests().back().header("authorization"), "Bearer wk-old");
  // A refusal does not tie the key to the catalogue that refused it, so the next one can still be
  // tried.
  EXPECT_FALSE(std::filesystem::exists(sandbox.data / "apikey.url"));
  other.reply("GET", "/api/v1/wallet", {200, "{}"});

  // The first catalogue to accept the key claims it, and any command that sends the key will do,
  // here `market`.
  EXPECT_EQ(run_at(server, {"market"}).exit_code, 0);
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer wk-old");
  EXPECT_EQ(sandbox.read(sandbox.data / "apikey.url"), server.url("/api") + "\n");
  struct stat info {};
  ASSERT_EQ(::stat((sandbox.data / "apikey.url").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  EXPECT_EQ(run_at(other, {"wallet"}).exit_code, 0);
  // This catalogue was sent the key while it was unclaimed; now that the key belongs to the other,
  // it no longer is.
  EXPECT_FALSE(other.requests().back().has_header("authorization"));
  ASSERT_EQ(run_at(other, {"publish", "--remote"}).exit_code, 0);
  // Minting for this catalogue must leave the older key in place, since it still works at the
  // catalogue that claimed it.
  EXPECT_EQ(sandbox.read(sandbox.data / "apikey"), "wk-old\n");
  EXPECT_EQ(sandbox.read(sandbox.data / "apikey.2"), "wk-b\n");
  ASSERT_EQ(run_at(server, {"wallet"}).exit_code, 0);
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer wk-old");

  // A command that never talks to a catalogue claims nothing.
  std::filesystem::remove(sandbox.data / "apikey.url");
  // The record was removed just before, so if `stats` claimed the key the file would be back.
  ASSERT_EQ(run({"stats"}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(sandbox.data / "apikey.url"));
}

// Publishing to a catalogue that does not know the older key file's key
// gets that catalogue a key of its own; the older file stays unclaimed, for
// the catalogue that minted it.
TEST_F(TwoCataloguesTest, publishing_where_an_older_key_is_unknown_mints_a_key_there) {
  sandbox.write(sandbox.data / "apikey", "wk-old\n");
  decide("ticket.json");
  // Accepts the schema only with the key this catalogue mints. The publish therefore has to try
  // wk-old, be refused, mint wk-b and send the schema again.
  other.reply_with("POST", "/api/v1/schemas", [](const RecordedRequest& request) {
    if (request.header("authorization") != "Bearer wk-b") return ScriptedReply{401, R"({"message":"unknown key"})"};
    return ScriptedReply{200, "{}"};
  });
  const RunResult result = run_at(other, {"publish", "--remote"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The output shows the minting and the push, and says nothing of the refusal in between.
  EXPECT_EQ(result.out, "minted a free write key (account acct-b) → " + (sandbox.data / "apikey.2").string() +
                            "\npushed 1 decision(s) for support.route → global index (" + other.url("/api") +
                            ")\nanyone can now:  orvex use --schema <id> --state <file>\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox.data / "apikey.url"));
  EXPECT_EQ(sandbox.read(sandbox.data / "apikey.2.url"), other.url("/api") + "\n");
  for (const auto& request : other.requests()) {
    // The schema was refused before any decision went out, so no decision may carry the older key.
    if (request.method == "PUT") {
      EXPECT_EQ(request.header("authorization"), "Bearer wk-b");
    }
  }

  // The older key is still unclaimed at this point, so the catalogue that accepts it here becomes
  // its owner.
  ASSERT_EQ(run_at(server, {"wallet"}).exit_code, 0);
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer wk-old");
  EXPECT_EQ(sandbox.read(sandbox.data / "apikey.url"), server.url("/api") + "\n");

  // A key set explicitly is the user's word: refused, it is an error as always.
  sandbox.env["ORVEX_API_KEY"] = "wk-explicit";
  const RunResult refused = run_at(other, {"publish", "--remote"});
  EXPECT_EQ(refused.exit_code, 2);
  // The catalogue's own key is saved in apikey.2, yet the run neither falls back on it nor mints
  // another.
  EXPECT_EQ(refused.err, "orvex: unknown key\n");
}

// --- what a paid recall may cost -----------------------------------------------

TEST_F(HostedCommandTest, use_pays_at_most_the_price_last_quoted_for_the_listing) {
  const std::vector<std::string> use{"use", "--schema", "support.route", "--state", "ticket.json"};
  // Runs `use` on the same state each time, so the steps below differ only in the options that
  // follow.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = use;
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  };
  // Reads the latest POST. One must have been received before this is called, because back() of an
  // empty list is not defined.
  auto last_recall = [&] { return Json::parse(received("POST").back().body); };

  // No quote seen yet: refused before anything is sent.
  RunResult result = with({"--listing", "L1"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "orvex: no price seen yet for listing L1 — run the same `orvex use` without --listing to see it, or "
            "pass --max-price <micros> (the most you will pay per recall)\n");
  // Refused on the machine itself: without a quote the program has no ceiling to send, and so it
  // does not ask.
  EXPECT_TRUE(server.requests().empty());

  // A payment requirement quotes the price, which is kept owner-only.
  server.reply("POST", "/api/v1/recall",
               {402, R"({"error":"payment_required","listing":{"id":"L1","price_micros":1500}})"});
  result = with({});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "payment required: 0.001500/recall  (pass --listing L1)\n");
  EXPECT_FALSE(last_recall().contains("max_price_micros")) << "no listing, nothing charged";
  struct stat info {};
  ASSERT_EQ(::stat((sandbox.data / "quotes.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // The steps are run in order against one data directory, and each may depend on the quote an
  // earlier one left.
  struct Step {
    std::vector<std::string> extra;
    ScriptedReply reply;
    int want_code;
    // The ceiling the request must carry, in micros. It is checked in the request and not in the
    // reply, so it is the quote known before the step that counts.
    std::int64_t want_ceiling;
  };
  // The ceilings follow the quotes: 1500 is sent at first, and still in the step whose reply
  // raises the price to 2500; the step after that sends 2500. A ceiling from the command line is
  // sent as given, below the quote or without a listing, and 0 is sent as 0 and not taken for
  // absent.
  const std::vector<Step> steps = {
      // The quoted price is the most the listing may charge.
      {{"--listing", "L1"}, {200, R"({"hit":true,"charged_micros":1500,"record":{"answers":{}}})"}, 0, 1500},
      // The seller raised the price: the service quotes it again (to --json too)...
      {{"--listing", "L1", "--json"},
       {402, R"({"error":"payment_required","listing":{"id":"L1","price_micros":2500}})"}, 3, 1500},
      // ... and the new quote is the ceiling from then on.
      {{"--listing", "L1"}, {200, R"({"hit":true,"charged_micros":2500,"record":{"answers":{}}})"}, 0, 2500},
      // A ceiling named on the command line wins over a quote.
      {{"--listing", "L1", "--max-price", "900"}, {200, R"({"hit":false})"}, 3, 900},
      {{"--max-price", "0"}, {200, R"({"hit":false})"}, 3, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.reply.body);
    server.reply("POST", "/api/v1/recall", step.reply);
    result = with(step.extra);
    EXPECT_EQ(result.exit_code, step.want_code) << result.err;
    EXPECT_EQ(last_recall()["max_price_micros"], step.want_ceiling);
  }

  // Quotes are a catalogue's: another one's listing L1 has none.
  FakeHttpServer other;
  sandbox.env["ORVEX_API_URL"] = other.url("/api");
  // The listing has the same id as the one quoted before, so quotes must be kept by catalogue as
  // well as by listing.
  EXPECT_EQ(with({"--listing", "L1"}).exit_code, 2);
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(HostedCommandTest, max_price_must_be_a_whole_number_of_micros) {
  // 0 is allowed, as the test above shows, so -1 is the first value too low; the last value is one
  // more than a signed 64-bit number holds. The form with = lets the empty value be given too.
  for (const std::string value : {"abc", "-1", "1.5", "", "+5", "9223372036854775808"}) {
    const RunResult result =
        run({"use", "--schema", "support.route", "--state", "ticket.json", "--max-price=" + value});
    EXPECT_EQ(result.exit_code, 2) << value;
    EXPECT_EQ(result.err, "orvex: --max-price must be a whole number of micros, 0 or more\n") << value;
  }
  EXPECT_TRUE(server.requests().empty());
}

// A request that moves money carries a key of its own, so a service that
// sees it twice (a retry after a lost reply) moves the money once.
TEST_F(HostedCommandTest, recalls_and_deposits_carry_a_fresh_idempotency_key) {
  server.reply("POST", "/api/v1/recall", {200, R"({"hit":false})"});
  server.reply("POST", "/api/v1/wallet/deposit", {200, "{}"});
  server.reply("GET", "/api/v1/wallet", {200, "{}"});
  sandbox.env["ORVEX_API_KEY"] = "wk-env";
  // The same commands are run twice, so a key worked out from the arguments alone would repeat and
  // show up in the count.
  for (int round = 0; round < 2; ++round) {
    run({"use", "--schema", "support.route", "--state", "ticket.json"});
    run({"use", "--schema", "support.route", "--state", "ticket.json", "--json"});
    run({"wallet", "deposit", "100"});
    run({"wallet"});
  }
  std::set<std::string> keys;
  for (const auto& request : server.requests()) {
    SCOPED_TRACE(request.method + " " + request.path);
    if (request.method == "POST") {
      const std::string key = request.header("idempotency-key");
      // 32 lower-case hexadecimal digits: the length and the character set are both checked, as
      // either alone would let other text through.
      EXPECT_TRUE(key.size() == 32 && key.find_first_not_of("0123456789abcdef") == std::string::npos) << key;
      keys.insert(key);
    } else {
      EXPECT_FALSE(request.has_header("idempotency-key"));
    }
  }
  // Two rounds of two recalls and one deposit make 6 different keys. Showing the balance moves no
  // money and carries none.
  EXPECT_EQ(keys.size(), 6u) << "one key per request";
}

TEST_F(HostedCommandTest, market_json_shows_each_listing_with_its_id_and_model) {
  server.reply("GET", "/api/v1/listings",
               {200, R"({"listings":[
                 {"id":"lst-1","schema_id":"support.route","model":"m1","price_micros":1500,"publisher":"alice","recalls":2},
                 {"schema_id":"support.tone","price_micros":7}]})"});
  RunResult result = run({"market", "--json"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // One object a line, with its members sorted. Members missing from the second listing stay
  // missing, where the plain form fills in zeros and empty names.
  EXPECT_EQ(result.out,
            R"({"id":"lst-1","model":"m1","price_micros":1500,"publisher":"alice","recalls":2,"schema_id":"support.route"})"
            "\n"
            R"({"price_micros":7,"schema_id":"support.tone"})"
            "\n");
  // With nothing to list the output is empty, without the "no listings" of the plain form, so a
  // program reading line by line gets no line that is not JSON.
  for (const std::string body : {R"({"listings":[]})", "not json"}) {
    server.reply("GET", "/api/v1/listings", {200, body});
    result = run({"market", "--json"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "") << body;
  }
}

}  // namespace
}  // namespace orvex
