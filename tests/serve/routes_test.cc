// The server's answers, request by request, without a socket: the routes work
// on an open ledger in a scratch data directory with the mock backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "fakes/fake_http.h"
#include "serve/routes.h"
#include "support/run.h"
#include "util/json.h"

namespace orvex {
namespace {

// Calls the route function directly with hand-made requests and compares status, body, headers and
// the ledger's counters. The fixture opens a fresh ledger in a temporary directory for each test
// and builds the context anew from its own members for each call, so a test changes the backend,
// the token or the site rules by assigning a member between two calls. Ledger state carries over
// from call to call within one test, so the order of calls decides what hits, what misses and
// which counts are right. The mock backend gives fixed answers; tests of failure switch to a
// closed port or to a fake HTTP server.
constexpr const char* kInlineSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";

// The extra text goes in after the state member and before the closing brace, so it has to bring
// its own leading comma, as in ,"model":"m".
std::string decision_body(const std::string& extra = "") {
  return std::string(R"({"schema":)") + kInlineSchema + R"(,"state":{"subject":"refund please"})" + extra + "}";
}

class Routes : public ::testing::Test {
 protected:
  // The random number in the directory name keeps tests that run at the same time out of one
  // another's ledger.
  void SetUp() override {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("orvex-routes-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    service_.data_dir = dir_;
    // The fingerprint test relies on this name: a request that says "default" must match one that
    // names no model.
    service_.default_model = "default";
    service_.backend.name = "mock";
    // Held in an optional so that it can be opened here, once the directory exists, and destroyed
    // in TearDown before that directory goes.
    ledger_.emplace(Ledger::open(dir_));
  }

  void TearDown() override {
    // The ledger is closed before its files are removed beneath it.
    ledger_.reset();
    // With an error code remove_all reports a failure instead of throwing, so a cleanup that fails
    // does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Points the backend at a closed port, so any call made to it fails.
  void use_unreachable_local_backend() {
    service_.backend.name = "local";
    service_.backend.local_url = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/v1/decide";
  }

  // The context is put together per call, so whatever the test last assigned to the token, site or
  // service members holds from the next call on.
  ApiReply call(const std::string& method, const std::string& target, const std::string& body = "",
                HeaderList headers = {}) {
    ApiContext context{*ledger_, service_, token_, site_};
    return answer(ApiRequest{method, target, std::move(headers), body}, context);
  }

  static Json body_of(const ApiReply& reply) {
    auto parsed = parse_json(reply.body);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A body that does not parse is recorded as a failure and null is
    // handed back.
    EXPECT_TRUE(parsed.has_value()) << reply.body;
    return parsed.value_or(Json());
  }

  std::filesystem::path dir_;
  std::optional<Ledger> ledger_;
  // Unset, requests are served without credentials; tests that set it turn the token check on.
  std::optional<std::string> token_;
  DecisionService service_;
  // Left as built except in the test on foreign sites, which replaces it with one that refuses
  // other origins and hosts.
  SiteAccess site_;
};

// Paths are compared exactly once the query string is cut off: /health?verbose=1 is served, while
// /health/ and /HEALTH get 404. OPTIONS gets its 204 on a path that has no route too.
TEST_F(Routes, fixed_answers_of_the_route_table) {
  const std::string kSchemaRequired =
      R"({"error":"`schema` (an inline schema object, or a registered schema id) is required"})";
  const std::string kNotFound = R"({"error":"not found"})";
  const std::string kInvalidJson = R"({"error":"invalid JSON body"})";
  // The rows also fix the order of the body checks. An empty body, or a string holding the byte
  // 0xff, which is not UTF-8, is invalid JSON; [] and null do parse and fail one step later, for
  // want of a schema. An object or a string counts as a schema, while 7, null and an array do not.
  // The last three rows get further and fail on the schema's content or on looking up its id.
  const struct {
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/health", "", 200, R"({"ok":true})"},
      {"GET", "/health?verbose=1", "", 200, R"({"ok":true})"},
      {"OPTIONS", "/decide", "", 204, ""},
      {"OPTIONS", "/anything?at=all", "", 204, ""},
      {"GET", "/", "", 404, kNotFound},
      {"GET", "/decide", "", 404, kNotFound},
      {"GET", "/health/", "", 404, kNotFound},
      {"GET", "/HEALTH", "", 404, kNotFound},
      {"HEAD", "/health", "", 404, kNotFound},
      {"POST", "/health", "{}", 404, kNotFound},
      {"POST", "/decide/", decision_body(), 404, kNotFound},
      {"POST", "/recall/", decision_body(), 404, kNotFound},
      {"PUT", "/decide", decision_body(), 404, kNotFound},
      {"DELETE", "/recall", "", 404, kNotFound},
      {"POST", "/decide", "", 400, kInvalidJson},
      {"POST", "/recall", "{\"schema\":", 400, kInvalidJson},
      {"POST", "/decide", "not json", 400, kInvalidJson},
      {"POST", "/recall", "\"\xff\"", 400, kInvalidJson},
      {"POST", "/decide", "[]", 400, kSchemaRequired},
      {"POST", "/decide", "{}", 400, kSchemaRequired},
      {"POST", "/recall", "null", 400, kSchemaRequired},
      {"POST", "/recall", R"({"schema":7,"state":{}})", 400, kSchemaRequired},
      {"POST", "/recall", R"({"schema":["support.route"]})", 400, kSchemaRequired},
      {"POST", "/decide?x=1", R"({"schema":null})", 400, kSchemaRequired},
      {"POST", "/recall", R"({"schema":{"id":"a","version":1}})", 400,
       R"j({"error":"schema.questions required (a)"})j"},
      {"POST", "/decide", R"({"schema":{"id":"a","version":0,"questions":{"q":{}}}})", 400,
       R"j({"error":"schema.version must be an integer >= 1 (a)"})j"},
      {"POST", "/recall", R"({"schema":"nope@2"})", 400,
       R"({"error":"unknown schema \"nope@2\". Define it in ./orvex.schemas.json or ~/.orvex/schemas/nope.json"})"},
  };
  for (const auto& c : cases) {
    const ApiReply reply = call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << ' ' << c.target << ' ' << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.method << ' ' << c.target << ' ' << c.body;
  }
  EXPECT_EQ(ledger_->misses(), 0u) << "rejected requests touch no ledger";
  EXPECT_TRUE(ledger_->records().empty());
}

// On an open server the body [] would be a 400 for /decide and /nope a 404, so a 401 for both
// shows that the token is checked before route and body.
TEST_F(Routes, every_route_answers_401_first_when_a_token_is_set) {
  token_ = "tok";
  const std::string kUnauthorized = R"({"error":"unauthorized"})";
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/stats"}, {"OPTIONS", "/decide"}, {"POST", "/decide"}, {"POST", "/recall"}, {"GET", "/nope"},
           {"DELETE", "/stats?x"}}) {
    const ApiReply reply = call(method, target, "[]");
    EXPECT_EQ(reply.status, 401) << method << ' ' << target;
    EXPECT_EQ(reply.body, kUnauthorized);
  }
  EXPECT_EQ(call("GET", "/health").status, 200) << "health needs no token";
  EXPECT_EQ(call("POST", "/health").status, 404) << "the path is open whatever the method";
  // The header's name is matched whatever its case, but the word Bearer is not: "bearer tok" is
  // refused below. "Bearer Bearer  tok  " comes down to tok, and the token without a prefix is
  // accepted as well.
  EXPECT_EQ(call("OPTIONS", "/decide", "", {{"authorization", "Bearer tok"}}).status, 204);
  EXPECT_EQ(call("GET", "/stats", "", {{"Authorization", "Bearer Bearer  tok  "}}).status, 200);
  EXPECT_EQ(call("GET", "/stats", "", {{"Authorization", "bearer tok"}}).status, 401);
  EXPECT_EQ(call("POST", "/recall", decision_body(), {{"Authorization", "tok"}}).status, 200);
}

// The rows show the order of the gates: origin and host first, then the preflight, then the token,
// then the route. That is why a foreign page gets 403 even with the right token, and a local page
// without one gets 401.
TEST_F(Routes, foreign_sites_are_refused_first_and_preflights_need_no_token) {
  token_ = "tok";
  site_ = SiteAccess{true, {"127.0.0.1", "127.0.0.1"}, {}};
  // Both headers together make an OPTIONS request a preflight. The table's last row sends Origin
  // without the requested method, so it is an ordinary request and needs the token.
  const HeaderList preflight{{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}};
  const std::string kForbiddenOrigin = R"({"error":"origin not allowed"})";
  const std::string kForbiddenHost = R"({"error":"host not allowed"})";
  const struct {
    const char* name;
    const char* method;
    const char* target;
    HeaderList headers;
    int status;
    std::string reply;
  } cases[] = {
      {"foreign page, with the token", "POST", "/decide", {{"Origin", "https://evil.example"}, {"Authorization", "tok"}},
       403, kForbiddenOrigin},
      {"foreign page, without the token", "GET", "/stats", {{"Origin", "https://evil.example"}}, 403,
       kForbiddenOrigin},
      {"foreign page on the open path", "GET", "/health", {{"Origin", "https://evil.example"}}, 403,
       kForbiddenOrigin},
      {"foreign page, unknown route", "GET", "/nope", {{"Origin", "https://evil.example"}}, 403, kForbiddenOrigin},
      {"re-pointed host name", "GET", "/health", {{"Host", "evil.example:9000"}}, 403, kForbiddenHost},
      {"local preflight", "OPTIONS", "/decide", preflight, 204, ""},
      {"local preflight, any path", "OPTIONS", "/nope?x=1", preflight, 204, ""},
      {"local page, no token", "GET", "/stats", {{"Origin", "http://localhost:3000"}}, 401,
       R"({"error":"unauthorized"})"},
      {"local page, token", "GET", "/nope", {{"Origin", "http://127.0.0.1"}, {"Authorization", "tok"}}, 404,
       R"({"error":"not found"})"},
      {"OPTIONS from a local page that asks nothing", "OPTIONS", "/decide", {{"Origin", "http://localhost"}}, 401,
       R"({"error":"unauthorized"})"},
  };
  for (const auto& c : cases) {
    // The same valid decide body goes with each case; none gets far enough to use it, which the
    // ledger checks at the end confirm.
    const ApiReply reply = call(c.method, c.target, decision_body(), c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.reply) << c.name;
    EXPECT_EQ(reply.headers.empty(), c.status != 204) << c.name << ": only a preflight's answer has more headers";
  }
  // Compared as a whole, so a method or header added to the server's answer has to be added here
  // too. The 600 is in seconds, the time a browser may keep the preflight's result.
  EXPECT_EQ(call("OPTIONS", "/decide", "", preflight).headers,
            (HeaderList{{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                        {"Access-Control-Allow-Headers", "Authorization, Content-Type, Cache-Control, X-Orvex-Token, X-Orvex-Schema, X-Orvex-Model"},
                        {"Access-Control-Max-Age", "600"}}));
  EXPECT_EQ(ledger_->misses(), 0u) << "no refused request reaches the ledger";
  EXPECT_TRUE(ledger_->records().empty());
}

// The first call misses, asks the backend and stores the decision; the second finds it. That
// leaves one miss, one hit and a single record.
TEST_F(Routes, decide_twice_asks_the_backend_once) {
  const ApiReply first = call("POST", "/decide", decision_body());
  ASSERT_EQ(first.status, 200) << first.body;
  const Json one = body_of(first);
  EXPECT_EQ(one["cached"], false);
  EXPECT_EQ(one["source"], "mock");
  EXPECT_EQ(one["confidence"], 0.9);
  EXPECT_EQ(one["answers"], Json::parse(R"({"queue":{"choice":"billing","confidence":0.9,"probabilities":{"billing":0.9}}})"));
  ASSERT_TRUE(one["fingerprint"].is_string());
  EXPECT_EQ(one["fingerprint"].get<std::string>().size(), 64u);

  // The query string differs on purpose: it takes no part in the fingerprint.
  const Json two = body_of(call("POST", "/decide?again=1", decision_body()));
  EXPECT_EQ(two["cached"], true);
  EXPECT_EQ(two["answers"], one["answers"]);
  EXPECT_EQ(two["fingerprint"], one["fingerprint"]);
  EXPECT_EQ(two["source"], "mock");
  EXPECT_EQ(ledger_->misses(), 1u);
  EXPECT_EQ(ledger_->hits(), 1u);
  EXPECT_EQ(ledger_->records().size(), 1u);
}

TEST_F(Routes, recall_misses_then_hits_without_asking_a_backend) {
  use_unreachable_local_backend();
  const ApiReply miss = call("POST", "/recall", decision_body());
  ASSERT_EQ(miss.status, 200) << miss.body;
  const Json missed = body_of(miss);
  // The two members are hit and fingerprint; a miss carries no answers.
  EXPECT_EQ(missed.size(), 2u) << miss.body;
  EXPECT_EQ(missed["hit"], false);
  EXPECT_EQ(ledger_->misses(), 1u);
  EXPECT_TRUE(ledger_->schemas().empty()) << "a recall registers no schema";

  // The backend is reachable for this one decide, which puts the decision in the ledger. It is
  // then pointed back at the closed port, so a recall that asked a backend could not answer as a
  // hit.
  service_.backend.name = "mock";
  ASSERT_EQ(call("POST", "/decide", decision_body()).status, 200);
  service_.backend.name = "local";

  const ApiReply hit = call("POST", "/recall", decision_body());
  ASSERT_EQ(hit.status, 200) << hit.body;
  const Json found = body_of(hit);
  EXPECT_EQ(found["hit"], true);
  EXPECT_EQ(found["cached"], true);
  EXPECT_EQ(found["confidence"], 0.9);
  EXPECT_EQ(found["fingerprint"], missed["fingerprint"]);
  EXPECT_EQ(found["answers"]["queue"]["choice"], "billing");
  // The five members are answers, cached, confidence, fingerprint and hit. Unlike the reply to a
  // decide, a recall names no source.
  EXPECT_EQ(found.size(), 5u) << hit.body;
  EXPECT_EQ(ledger_->hits(), 1u);
  // A hit counts twice over: in the ledger's total and on the record that was found.
  EXPECT_EQ(ledger_->lookup(found["fingerprint"].get<std::string>())->hits, 1u);
}

TEST_F(Routes, model_and_state_members_shape_the_fingerprint) {
  // A recall gives the fingerprint on a miss too and stores no decision, so these calls do not
  // influence one another.
  const auto fingerprint_for = [&](const std::string& body) {
    return body_of(call("POST", "/recall", body))["fingerprint"];
  };
  const std::string schema = std::string(R"({"schema":)") + kInlineSchema;
  const Json base = fingerprint_for(schema + "}");
  EXPECT_EQ(fingerprint_for(schema + R"(,"state":null})"), base) << "an absent state is null";
  EXPECT_EQ(fingerprint_for(schema + R"(,"model":7})"), base) << "a model that is not text is the default";
  EXPECT_EQ(fingerprint_for(schema + R"(,"model":"default"})"), base);
  EXPECT_NE(fingerprint_for(schema + R"(,"model":"other"})"), base);
  EXPECT_NE(fingerprint_for(schema + R"(,"state":{}})"), base);
}

// A model name is one line of the fingerprint input: one holding a line feed
// is refused, so it cannot pass for another model, schema and salt.
TEST_F(Routes, model_with_a_line_feed_is_refused) {
  const std::string schema = std::string(R"({"schema":)") + kInlineSchema;
  for (const std::string path : {"/decide", "/recall"}) {
    // These are raw strings holding JSON text, quotes included: the backslash and the n reach the
    // parser as an escape, and it makes the line feed.
    for (const std::string model : {R"("m\na@1")", R"("\n")", R"("m\n")"}) {
      SCOPED_TRACE(path + " " + model);
      const auto reply = call("POST", path, schema + R"(,"model":)" + model + "}");
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(body_of(reply)["error"], "the model name may not contain a line feed");
    }
  }
  EXPECT_EQ(call("POST", "/recall", schema + R"(,"model":"m\ra"})").status, 200) << "only the line feed is refused";
}

// Nothing the server stores may make a ledger line its reader refuses: a
// schema document too deep is a 400, answers too deep from the backend a 502,
// and neither leaves a line behind.
TEST_F(Routes, documents_and_answers_too_deep_for_a_ledger_line_are_refused) {
  // A depth of 3 gives [[[]]].
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto schema_with_meta = [](const std::string& meta) {
    return R"({"id":"deep","version":1,"questions":{"q":{"type":"choice","options":["a"]}},"meta":)" + meta + "}";
  };
  // The schema object is a level of its own, so meta nested 124 deep makes a document of 125 and
  // fits, while 125 makes 126 and is refused. A recall is held to the same limit although it
  // registers no schema.
  const struct {
    std::string path;
    std::string schema;
    int status;
  } cases[] = {
      {"/decide", schema_with_meta(nested(124)), 200},  // document depth 125: the most
      {"/decide", schema_with_meta(nested(125)), 400},
      {"/recall", schema_with_meta(nested(125)), 400},
      {"/recall", schema_with_meta(nested(400)), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.schema.size()));
    const ApiReply reply = call("POST", c.path, R"({"schema":)" + c.schema + R"(,"state":"s"})");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(body_of(reply)["error"], "schema document nests deeper than 125 levels, the most the ledger stores");
    }
  }
  EXPECT_EQ(ledger_->schema_count(), 1u) << "only the document that fits was registered";

  testkit::FakeHttpServer backend;
  // Depth counts from the answers object itself, not from the reply around it: 124 is that object
  // plus 123 arrays.
  const auto answers_at = [&](int depth) {
    return R"({"answers":{"q":)" + nested(depth - 1) + "}}";
  };
  backend.reply("POST", "/124", {200, answers_at(124)});
  backend.reply("POST", "/125", {200, answers_at(125)});
  service_.backend.name = "local";
  // The schema that was accepted above left a decision behind, so the checks below compare with
  // this count and not with zero.
  const std::size_t records_before = ledger_->record_count();
  // The refused depth goes first. Both rounds send the same request, so had the first answer been
  // stored, the second would be a hit and add no record.
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{{"/125", 502}, {"/124", 200}}) {
    SCOPED_TRACE(path);
    service_.backend.local_url = backend.url(path);
    const ApiReply reply = call("POST", "/decide", decision_body());
    EXPECT_EQ(reply.status, status) << reply.body;
    if (status == 502) {
      EXPECT_EQ(body_of(reply)["error"], "local backend: answers nest deeper than 124 levels, the most the ledger stores");
      EXPECT_EQ(ledger_->record_count(), records_before);
    }
  }
  EXPECT_EQ(ledger_->record_count(), records_before + 1);
}

TEST_F(Routes, registered_schema_id_resolves_from_the_data_directory) {
  std::filesystem::create_directories(dir_ / "schemas");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the request reads it. The file's name is the schema id plus .json.
  std::ofstream(dir_ / "schemas" / "support.route.json") << kInlineSchema;
  const Json by_id = body_of(call("POST", "/decide", R"({"schema":"support.route","state":{"subject":"refund please"}})"));
  EXPECT_EQ(by_id["cached"], false);
  // The inline document is the same schema, so it finds the same decision.
  const Json inline_doc = body_of(call("POST", "/recall", decision_body()));
  EXPECT_EQ(inline_doc["hit"], true);
  EXPECT_EQ(inline_doc["fingerprint"], by_id["fingerprint"]);
  // The registered document has version 1, yet asking for version 9 still finds it.
  const Json versioned = body_of(call("POST", "/recall", R"({"schema":"support.route@9","state":{"subject":"refund please"}})"));
  EXPECT_EQ(versioned["fingerprint"], by_id["fingerprint"]) << "the version after @ takes no part";
}

TEST_F(Routes, failing_backend_answers_502_with_its_message) {
  use_unreachable_local_backend();
  const ApiReply reply = call("POST", "/decide", decision_body());
  EXPECT_EQ(reply.status, 502);
  const std::string error = body_of(reply).value("error", "");
  // The text between this prefix and the closing hint comes from the failed connection and may
  // vary, so the two ends are checked on their own.
  EXPECT_TRUE(error.starts_with("local backend: ")) << error;
  EXPECT_TRUE(error.ends_with("\nno decision backend reachable. Point ORVEX_LOCAL_URL at your model, set "
                              "ORVEX_BACKEND=zarn (with ZARN_API_KEY), or =mock to try it out. (recall/use never "
                              "need a backend.)"))
      << error;
  EXPECT_EQ(ledger_->misses(), 1u) << "the miss stays counted";
  EXPECT_TRUE(ledger_->records().empty());
}

TEST_F(Routes, stats_gives_the_ledger_figures) {
  // Without a lookup the rate is 0.0 and not the result of dividing by zero.
  EXPECT_EQ(call("GET", "/stats").body,
            R"({"decisions":0,"est_saved_usd":0.0,"hit_rate":0.0,"hits":0,"misses":0,"schemas":0})");
  call("POST", "/decide", decision_body());          // miss, schema, put
  call("POST", "/recall", decision_body());          // hit
  call("POST", "/recall?again", decision_body());    // hit
  call("POST", "/recall", R"({"schema":)" + std::string(kInlineSchema) + R"(,"state":2})");  // miss
  // The four calls above make two hits and two misses, so the rate is 2 / (2 + 2) = 0.5. There is
  // one decision, since the recall with state 2 missed and stored nothing.
  const ApiReply reply = call("GET", "/stats?fresh=1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"decisions":1,"est_saved_usd":0.0004,"hit_rate":0.5,"hits":2,"misses":2,"schemas":1})");
}

}  // namespace
}  // namespace orvex
