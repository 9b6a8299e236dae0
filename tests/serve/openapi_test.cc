// docs/openapi/orvex-serve.yaml describes the server as it is: the routes of
// its table, every status the table names, and replies recorded from the
// running server match the schemas given for them (checked by
// tests/support/openapi_check.py with Debian's python3-jsonschema).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/fake_http.h"
#include "serve/routes.h"
#include "serve/running_server.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::RunningServer;
using testkit::Sandbox;
using testkit::send_request;
using testkit::start_server;

// Used in two ways below: spliced inline into request bodies, and wrapped in brackets as the one
// entry of orvex.schemas.json, after which requests can name it by its id.
constexpr const char* kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";

// Both arguments are pasted in as raw JSON text, so a schema id must bring its own quotes:
// "support.route" with its quotes and {"n":1} give {"schema":"support.route","state":{"n":1}}.
std::string decision(const std::string& schema, const std::string& state) {
  return R"({"schema":)" + schema + R"(,"state":)" + state + "}";
}

struct Recorder {
  Json replies = Json::array();

  // Returns void because ASSERT_TRUE leaves the function with a bare return. That ends this call
  // and not the test: later requests still run, but the array is then one reply short of the count
  // checked at the end.
  void send(httplib::Client& client, const std::string& method, const std::string& target, const std::string& body,
            const httplib::Headers& headers, int expected_status) {
    const auto result = send_request(client, method, target, body, headers);
    ASSERT_TRUE(result) << method << " " << target;
    // An EXPECT does not return, so a reply with the wrong status is still recorded and still
    // reaches the schema check.
    EXPECT_EQ(result->status, expected_status) << method << " " << target << " " << result->body;
    replies.push_back({{"method", method},
                       {"path", std::string(path_of(target))},
                       {"status", result->status},
                       {"content_type", result->get_header_value("Content-Type")},
                       {"body", result->body}});
  }
};

// Three servers with different settings run one after another while a single Recorder gathers
// their replies. The route table is then turned into JSON, written to one file with those replies,
// and given to the Python checker together with the YAML description.
TEST(OpenApi, the_local_api_description_matches_the_routes_and_recorded_replies) {
  Recorder record;
  const httplib::Headers auth{{"Authorization", "Bearer tok"}};
  {
    // Declared before the server, so it is destroyed after it; the later blocks keep the same
    // order.
    Sandbox box;
    box.env["ORVEX_SERVE_TOKEN"] = "tok";
    box.env["ORVEX_SERVE_METRICS"] = "1";
    box.env["ORVEX_SERVE_UI"] = "1";
    box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
    RunningServer server = start_server(box);
    auto client = server.client();
    record.send(*client, "GET", "/health", "", {}, 200);
    record.send(*client, "GET", "/stats", "", auth, 200);
    record.send(*client, "GET", "/stats", "", {}, 401);
    // The token is right here, so the 403 comes from the Origin alone.
    record.send(*client, "GET", "/stats", "", {{"Authorization", "Bearer tok"}, {"Origin", "https://elsewhere.example"}},
                403);
    record.send(*client, "POST", "/decide", decision(kSchema, R"({"n":1})"), auth, 200);
    record.send(*client, "POST", "/decide", decision(R"("support.route")", R"({"n":1})"), auth, 200);
    record.send(*client, "POST", "/decide", "not json", auth, 400);
    record.send(*client, "POST", "/decide", "[]", auth, 400);
    // The state {"n":1} was decided above and {"n":2} was not; a recall is expected to answer 200
    // for both, so both replies are held to the schema for that status.
    record.send(*client, "POST", "/recall", decision(R"("support.route")", R"({"n":1})"), auth, 200);
    record.send(*client, "POST", "/recall", decision(R"("support.route")", R"({"n":2})"), auth, 200);
    record.send(*client, "POST", "/recall", decision(R"("no.such")", R"({"n":2})"), auth, 400);
    record.send(*client, "POST", "/recall", R"({"schema":"support.route","state":{"n":1},"max_age":"0s"})", auth, 200);
    record.send(*client, "POST", "/decide", decision(R"("support.route")", R"({"n":3})"),
                {{"Authorization", "Bearer tok"}, {"Cache-Control", "only-if-cached"}}, 200);
    record.send(*client, "POST", "/forget", decision(R"("support.route")", R"({"n":1})"), auth, 200);
    record.send(*client, "POST", "/forget", R"({"fingerprint":"x"})", auth, 400);
    // Asked a second time, so the description has to fit the statistics after traffic as well as
    // those of a fresh server.
    record.send(*client, "GET", "/stats", "", auth, 200);
    record.send(*client, "GET", "/metrics", "", auth, 200);
    record.send(*client, "GET", "/metrics", "", {}, 401);
    record.send(*client, "GET", "/stats/history", "", auth, 200);
    record.send(*client, "GET", "/stats/history", "", {}, 401);
    record.send(*client, "GET", "/", "", {}, 200);
    record.send(*client, "POST", "/decide", std::string((4 << 20) + 1, ' '), auth, 413);  // one byte past the limit
  }
  {
    Sandbox box;
    box.env["ORVEX_BACKEND"] = "local";
    // Nothing in this test listens on the port taken here, so requests that need the model are
    // expected to end in 502.
    box.env["ORVEX_LOCAL_URL"] = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/v1/decide";
    RunningServer server = start_server(box);
    auto client = server.client();
    record.send(*client, "POST", "/decide", decision(kSchema, R"({"n":1})"), {}, 502);
    // The first server answered these three paths with 200; with neither the metrics nor the UI
    // variable set, they are expected to be 404.
    record.send(*client, "GET", "/metrics", "", {}, 404);
    record.send(*client, "GET", "/stats/history", "", {}, 404);
    record.send(*client, "GET", "/", "", {}, 404);
    record.send(*client, "POST", "/v1/decide", R"({"questions":{},"state":1})", {}, 502);
  }
  {
    // In front of the model.
    testkit::FakeHttpServer model;
    // The fake model is declared ahead of the sandbox and the server, so it outlives the server
    // that calls it.
    model.reply("POST", "/v1/decide", {200, R"({"answers":{"queue":{"choice":"tech"}}})"});
    model.reply("POST", "/v1/mainvane", {200, R"({"answers":{},"model":"zarn-2"})"});
    Sandbox box;
    box.env["ORVEX_SERVE_TOKEN"] = "tok";
    box.env["ORVEX_LOCAL_URL"] = model.url("/v1/decide");
    box.env["ORVEX_ZARN_URL"] = model.url("/v1/mainvane");
    box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
    RunningServer server = start_server(box);
    auto client = server.client();
    const httplib::Headers token{{"X-Orvex-Token", "tok"}};
    const std::string local = R"({"questions":{"queue":{"type":"choice","options":["billing","tech"]}},"state":{"n":1}})";
    record.send(*client, "POST", "/v1/decide", local, token, 200);
    record.send(*client, "POST", "/v1/decide", local, token, 200);
    record.send(*client, "POST", "/v1/decide", local, {}, 401);
    // The token is accepted, but no.such is not in the schema file written above, hence 400 and
    // not 401.
    record.send(*client, "POST", "/v1/decide", local, {{"X-Orvex-Token", "tok"}, {"X-Orvex-Schema", "no.such"}}, 400);
    record.send(*client, "POST", "/v1/mainvane", R"({"model":"m","questions":{},"state":{}})", token, 200);
  }

  Json routes = Json::array();
  Json statuses = Json::object();
  for (const Route& route : kRoutes) {
    routes.push_back({std::string(route.method), std::string(route.path)});
    Json listed = Json::array();
    for (const int status : route.statuses) {
      // A zero in the table's list is not a status and must not reach the checker as one.
      if (status != 0) listed.push_back(status);
    }
    statuses[std::string(route.method) + " " + std::string(route.path)] = listed;
  }
  Sandbox scratch;
  const auto recorded = scratch.write(scratch.tmp / "recorded.json",
                                      compact(Json{{"routes", routes}, {"statuses", statuses}, {"replies", record.replies}}));
  const std::filesystem::path tests = ORVEX_TESTS_DIR;
  const auto checked = testkit::run_program(
      {"/usr/bin/python3", (tests / "support" / "openapi_check.py").string(),
       (tests.parent_path() / "docs" / "openapi" / "orvex-serve.yaml").string(), recorded.string()},
      scratch.env, scratch.work);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  // The count is 22 + 5 + 5 from the three blocks, so adding or removing a send call means
  // changing this number. It also catches a request that got no reply, which the checker could not
  // notice by itself.
  EXPECT_NE(checked.out.find("32 replies checked, 0 problems"), std::string::npos) << checked.out << checked.err;
}

}  // namespace
}  // namespace orvex
