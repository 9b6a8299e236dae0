// `orvex serve` in front of the model: POST /v1/decide (the local model
// server's protocol) and POST /v1/mainvane (the hosted API's) answered from
// the cache when it can, relayed to the model as they came when it cannot.
// The models are loopback fakes that record what reached them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http.h"
#include "serve/running_server.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::FakeHttpServer;
using testkit::RunningServer;
using testkit::Sandbox;
using testkit::ScriptedReply;
using testkit::send_request;
using testkit::start_server;

// The same text goes into the schema and into the body of a local request, which names no schema:
// equal questions are what lets the server find the schema for it.
constexpr const char* kQuestions = R"({"queue":{"type":"choice","options":["billing","tech"]}})";
const std::string kSchema = std::string(R"({"id":"support.route","version":1,"questions":)") + kQuestions + "}";
// The same questions as the hosted API receives them.
constexpr const char* kHostedQuestions =
    R"({"queue":{"criteria":{"billing":"billing","tech":"tech"},"instructions":"","type":"choice"}})";
// The took_ms member is there to tell a relayed reply from a cached one: a miss returns it, a hit
// is rebuilt from the stored answers and lacks it.
constexpr const char* kLocalReply = R"({"answers":{"queue":{"choice":"tech","confidence":0.7}},"took_ms":3})";
// The model named here differs from the one hosted_body() asks for by default. That keeps two
// things apart: a hit repeats the name from the reply, while the fingerprint uses the name from
// the request.
constexpr const char* kHostedReply = R"({"answers":{"queue":{"choice":"billing","confidence":0.6}},"model":"zarn-2"})";
// Sent as the model's Authorization header; the tests then search the log, the output and the
// metrics for a part of it.
const std::string kSecret = "Bearer sk-very-secret-key";

std::string local_body(const std::string& state) {
  return std::string(R"({"questions":)") + kQuestions + R"(,"state":)" + state + "}";
}
// The hosted form carries the model's name in the body, where the local form has no such member
// and takes a name only from a header.
std::string hosted_body(const std::string& state, const std::string& model = "zarn-latest") {
  return R"({"model":")" + model + R"(","questions":)" + kHostedQuestions + R"(,"state":)" + state + "}";
}
// An empty model leaves the member out altogether, so the server applies its default.
// api_body("{}", "m2") gives {"schema":"support.route","state":{},"model":"m2"}.
std::string api_body(const std::string& state, const std::string& model = "") {
  return R"({"schema":"support.route","state":)" + state + (model.empty() ? "" : R"(,"model":")" + model + "\"") + "}";
}

Json json_of(const httplib::Result& result) {
  if (!result) return Json("(no answer)");
  return parse_json(result->body).value_or(Json("(not JSON) " + result->body));
}

// The same fallback as json_of(), for what a command printed rather than for an HTTP reply.
Json json_of_text(const std::string& text) { return parse_json(text).value_or(Json("(not JSON) " + text)); }

// A data directory that knows the schema, in front of a local and a hosted fake.
struct Gateway {
  // Both fakes answer with success unless a test calls reply() again for the route. The addresses
  // are read by the server at its start, so a test that wants others changes box.env first.
  Gateway() {
    local.reply("POST", "/v1/decide", {200, kLocalReply});
    hosted.reply("POST", "/v1/mainvane", {200, kHostedReply});
    box.write("orvex.schemas.json", "[" + kSchema + "]");
    box.env["ORVEX_BACKEND"] = "local";
    box.env["ORVEX_LOCAL_URL"] = local.url("/v1/decide");
    box.env["ORVEX_ZARN_URL"] = hosted.url("/v1/mainvane");
    // The metrics are switched on for every test here because some of them read GET /metrics.
    box.env["ORVEX_SERVE_METRICS"] = "1";
  }
  // The fingerprint POST /recall gives the state under the model.
  std::string fingerprint_of(RunningServer& server, const std::string& state, const std::string& model = "") {
    // This is a real recall and not a mere calculation: when the decision is stored it counts as a
    // hit, which tests that check the figures have to allow for.
    return json_of(send_request(*server.client(), "POST", "/recall", api_body(state, model)))["fingerprint"];
  }
  FakeHttpServer local, hosted;
  Sandbox box;
};

TEST(ServeModelRoutes, local_protocol_miss_is_relayed_as_it_came_and_then_answered_from_the_cache) {
  Gateway g;
  RunningServer server = start_server(g.box);
  auto client = server.client();
  const std::string body = local_body(R"({"subject":"refund"})");
  const auto missed = send_request(*client, "POST", "/v1/decide", body, {{"Authorization", kSecret}});
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->status, 200);
  // The whole body is compared, so a reply that was parsed and written out again would fail if a
  // single byte changed.
  EXPECT_EQ(missed->body, kLocalReply);  // as the model sent it, members of its own included
  EXPECT_EQ(missed->get_header_value("X-Orvex-Cache"), "miss");
  const std::string fingerprint = missed->get_header_value("X-Orvex-Fingerprint");
  ASSERT_EQ(fingerprint.size(), 64u);

  // The fake keeps each request it received, so the size of this list is the number of times the
  // model was really asked.
  ASSERT_EQ(g.local.requests().size(), 1u);
  const auto relayed = g.local.requests()[0];
  EXPECT_EQ(relayed.body, body);
  EXPECT_EQ(relayed.header("Authorization"), kSecret);
  // The server adds a mark of its own to what it relays; the test with two servers pointing at
  // each other depends on it.
  EXPECT_FALSE(relayed.header("X-Orvex-Via").empty());

  // The key is left out this time, and the fingerprint must still be the same: who asks is not
  // part of the decision.
  const auto hit = send_request(*client, "POST", "/v1/decide", body);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 200);
  EXPECT_EQ(hit->body, R"({"answers":{"queue":{"choice":"tech","confidence":0.7}}})");
  EXPECT_EQ(hit->get_header_value("X-Orvex-Cache"), "hit");
  EXPECT_EQ(hit->get_header_value("X-Orvex-Fingerprint"), fingerprint);
  EXPECT_EQ(g.local.requests().size(), 1u);

  // An ordinary record: the local API and the commands see the same one.
  EXPECT_EQ(g.fingerprint_of(server, R"({"subject":"refund"})"), fingerprint);
  const Json figures = json_of(send_request(*client, "GET", "/stats"));
  EXPECT_EQ(figures["decisions"], 1) << figures;
  EXPECT_EQ(figures["hits"], 2) << figures;  // the route's hit and the recall's
  EXPECT_EQ(figures["misses"], 1) << figures;
  // The server is stopped first, because the command below works on the same data directory and
  // the log is read afterwards.
  const auto stopped = server.stop();
  g.box.write("state.json", R"({"subject":"refund"})");
  // The backend is still the local fake, so a decision the command failed to find would show up as
  // a second request there.
  const auto decided = g.box.run({"decide", "--schema", "support.route", "--state", "state.json", "--json"});
  EXPECT_EQ(decided.exit_code, 0) << decided.err;
  EXPECT_EQ(json_of_text(decided.out)["cached"], true) << decided.out;
  EXPECT_EQ(g.local.requests().size(), 1u);

  // The model's key is never kept or shown.
  EXPECT_EQ(g.box.read(g.box.data / "ledger.log").find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(stopped.out.find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(stopped.err.find("sk-very-secret"), std::string::npos);
}

TEST(ServeModelRoutes, hosted_protocol_miss_keeps_the_model_key_with_the_model_and_a_hit_names_the_source) {
  Gateway g;
  RunningServer server = start_server(g.box);
  auto client = server.client();
  const std::string body = hosted_body(R"({"subject":"invoice"})");
  const auto missed = send_request(*client, "POST", "/v1/mainvane", body, {{"Authorization", kSecret}});
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->status, 200);
  EXPECT_EQ(missed->body, kHostedReply);
  EXPECT_EQ(missed->get_header_value("X-Orvex-Cache"), "miss");
  ASSERT_EQ(g.hosted.requests().size(), 1u);
  // Unlike the token of the server's own API, this header belongs to the model and has to arrive
  // unchanged.
  EXPECT_EQ(g.hosted.requests()[0].header("Authorization"), kSecret);
  EXPECT_EQ(g.hosted.requests()[0].body, body);

  const auto hit = send_request(*client, "POST", "/v1/mainvane", body, {{"Authorization", kSecret}});
  ASSERT_TRUE(hit);
  // The model's name was stored along with the answers, so a hit can still say which model gave
  // them.
  EXPECT_EQ(hit->body, R"({"answers":{"queue":{"choice":"billing","confidence":0.6}},"model":"zarn-2"})");
  EXPECT_EQ(hit->get_header_value("X-Orvex-Cache"), "hit");
  EXPECT_EQ(g.hosted.requests().size(), 1u);
  // The request's `model` is the model of the fingerprint.
  EXPECT_EQ(hit->get_header_value("X-Orvex-Fingerprint"), g.fingerprint_of(server, R"({"subject":"invoice"})", "zarn-latest"));

  const auto scrape = client->Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->body.find("sk-very-secret"), std::string::npos);
  // Finding the route's label shows that the page really reports this route, so the absence of the
  // key above is not just the absence of data.
  EXPECT_NE(scrape->body.find(R"(route="POST /v1/mainvane")"), std::string::npos);
  const auto stopped = server.stop();
  EXPECT_EQ(g.box.read(g.box.data / "ledger.log").find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(stopped.err.find("sk-very-secret"), std::string::npos);
}

TEST(ServeModelRoutes, which_schema_and_which_model_make_the_fingerprint) {
  Gateway g;
  // A second schema with the same questions under a higher id, and one with others.
  g.box.write("orvex.schemas.json", "[" + kSchema + R"(,{"id":"zz.route","version":3,"questions":)" + kQuestions +
                                        R"(},{"id":"other","version":1,"questions":{"x":{"type":"score"}}}])");
  RunningServer server = start_server(g.box);
  const std::string state = R"({"subject":"refund"})";
  // The rows run in order against one server and one ledger. Each row that expects a miss needs a
  // pair of schema and model that no earlier row has used; a repeated pair would be answered as a
  // hit.
  const struct {
    const char* name;
    std::string route, body;
    httplib::Headers headers;
    int status;
    std::string cache;
    std::string schema, model;  // what the fingerprint is made of ("": none)
  } cases[] = {
      {"matched by questions: the lowest id", "/v1/decide", local_body(state), {}, 200, "miss", "support.route", "default"},
      {"named by the header", "/v1/decide", local_body(state), {{"X-Orvex-Schema", "zz.route"}}, 200, "miss",
       "zz.route", "default"},
      {"model from the header", "/v1/decide", local_body(state), {{"X-Orvex-Model", "m2"}}, 200, "miss",
       "support.route", "m2"},
      {"hosted: model from the body", "/v1/mainvane", hosted_body(state, "zarn-9"), {}, 200, "miss", "support.route",
       "zarn-9"},
      {"hosted: the header wins", "/v1/mainvane", hosted_body(state, "zarn-9"), {{"X-Orvex-Model", "m3"}}, 200, "miss",
       "support.route", "m3"},
      {"no schema has these questions", "/v1/decide",
       R"({"questions":{"q":{"type":"score"}},"state":{"a":1}})", {}, 200, "bypass", "", ""},
      {"hosted questions in the local form", "/v1/mainvane", local_body(state), {}, 200, "bypass", "", ""},
      {"not JSON", "/v1/decide", "{not json", {}, 200, "bypass", "", ""},
      {"questions not an object", "/v1/decide", R"({"questions":[1],"state":{}})", {}, 200, "bypass", "", ""},
      {"an unknown schema named", "/v1/decide", local_body(state), {{"X-Orvex-Schema", "no.such"}}, 400, "bypass", "",
       ""},
  };
  // Four rows are relayed with status 200 and no fingerprint. The row with the unknown schema also
  // says bypass, but it is refused with 400 and left out of the count.
  int bypassed = 0;
  for (const auto& c : cases) {
    // Earlier rows and their recalls have already moved the counters, so a bypass is judged by the
    // difference across its own request.
    const auto stats_before = json_of(send_request(*server.client(), "GET", "/stats"));
    const auto result = send_request(*server.client(), "POST", c.route, c.body, c.headers);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, c.status) << c.name << ": " << result->body;
    EXPECT_EQ(result->get_header_value("X-Orvex-Cache"), c.cache) << c.name;
    const auto stats_after = json_of(send_request(*server.client(), "GET", "/stats"));
    if (c.schema.empty()) {
      EXPECT_FALSE(result->has_header("X-Orvex-Fingerprint")) << c.name;
      // Neither a hit nor a miss.
      EXPECT_EQ(stats_after["misses"], stats_before["misses"]) << c.name;
      EXPECT_EQ(stats_after["hits"], stats_before["hits"]) << c.name;
      bypassed += c.status == 200 ? 1 : 0;
      continue;
    }
    // The model is always spelled out here, so the first two rows also show that leaving it out
    // and naming "default" give the same fingerprint.
    const std::string reference = R"({"schema":")" + c.schema + R"(","state":)" + state + R"(,"model":")" + c.model + "\"}";
    const Json recalled = json_of(send_request(*server.client(), "POST", "/recall", reference));
    EXPECT_EQ(result->get_header_value("X-Orvex-Fingerprint"), recalled["fingerprint"].get<std::string>()) << c.name;
    // A hit here proves that the relayed reply was stored, not only that the fingerprint agrees.
    EXPECT_EQ(recalled["hit"], true) << c.name;
  }
  // The bypassed bodies reached the model unchanged.
  std::size_t unchanged = 0;
  // Text that is not JSON is the strictest case, since it could not have been parsed and written
  // out again on the way.
  for (const auto& request : g.local.requests()) unchanged += request.body == "{not json" ? 1 : 0;
  EXPECT_EQ(unchanged, 1u);
  const auto scrape = server.client()->Get("/metrics");
  ASSERT_TRUE(scrape);
  // The line break at the end is part of the search, so that a count of 4 is not found in 40 or
  // 41.
  EXPECT_NE(scrape->body.find("orvex_model_route_bypass_total " + std::to_string(bypassed) + "\n"), std::string::npos)
      << scrape->body;
  // The model route must refuse an unknown schema with the very words /recall uses.
  const auto unknown = send_request(*server.client(), "POST", "/v1/decide", local_body(state),
                                    {{"X-Orvex-Schema", "no.such"}});
  EXPECT_EQ(json_of(unknown)["error"], json_of(send_request(*server.client(), "POST", "/recall",
                                                            R"({"schema":"no.such","state":{}})"))["error"]);
}

TEST(ServeModelRoutes, a_model_that_cannot_be_reached_answers_502_naming_the_backend_and_stores_nothing) {
  Gateway g;
  // The port was free a moment ago and nothing is started on it, so connections to it should be
  // refused straight away.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testkit::free_port());
  g.box.env["ORVEX_LOCAL_URL"] = nowhere + "/v1/decide";
  g.box.env["ORVEX_ZARN_URL"] = nowhere + "/v1/mainvane";
  RunningServer server = start_server(g.box);
  // The last row has no usable questions and is a bypass, which shows that the 502 and the
  // backend's name do not depend on a decision having been recognised.
  const struct {
    std::string route, body, prefix, cache;
  } cases[] = {
      {"/v1/decide", local_body("{}"), "local backend: ", "miss"},
      {"/v1/mainvane", hosted_body("{}"), "zarn backend: ", "miss"},
      {"/v1/decide", "not json", "local backend: ", "bypass"},
  };
  for (const auto& c : cases) {
    const auto result = send_request(*server.client(), "POST", c.route, c.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 502) << c.route;
    EXPECT_EQ(result->get_header_value("X-Orvex-Cache"), c.cache);
    // Only the start of the message is fixed; the rest tells why the connection failed.
    EXPECT_TRUE(json_of(result)["error"].get<std::string>().starts_with(c.prefix)) << result->body;
  }
  EXPECT_EQ(json_of(send_request(*server.client(), "GET", "/stats"))["decisions"], 0);
}

TEST(ServeModelRoutes, a_model_reply_of_400_or_more_is_relayed_and_not_stored) {
  Gateway g;
  // This takes the place of the success reply set up by Gateway. The unusual content type is there
  // to show that the header is passed on along with the status and body.
  g.local.reply("POST", "/v1/decide", {429, R"({"error":"slow down"})", "application/problem+json"});
  RunningServer server = start_server(g.box);
  const auto result = send_request(*server.client(), "POST", "/v1/decide", local_body("{}"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 429);
  EXPECT_EQ(result->body, R"({"error":"slow down"})");
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/problem+json");
  EXPECT_EQ(result->get_header_value("X-Orvex-Cache"), "miss");
  const Json figures = json_of(send_request(*server.client(), "GET", "/stats"));
  EXPECT_EQ(figures["decisions"], 0) << figures;
  // The request was a miss before the model answered, so it counts as one even though nothing came
  // of it.
  EXPECT_EQ(figures["misses"], 1) << figures;
}

TEST(ServeModelRoutes, with_a_token_the_model_routes_take_it_from_their_own_header) {
  Gateway g;
  g.box.env["ORVEX_SERVE_TOKEN"] = "tok";
  RunningServer server = start_server(g.box);
  // Authorization is left to the model on the model routes, so a right token there still gives
  // 401, and /recall refuses X-Orvex-Token in turn. The row in lower case with blanks shows that
  // neither the case of the header's name nor blanks around its value matter.
  const struct {
    std::string route;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/v1/decide", {}, 401},
      {"/v1/decide", {{"Authorization", "Bearer tok"}}, 401},  // that header is the model's
      {"/v1/decide", {{"X-Orvex-Token", "nope"}}, 401},
      {"/v1/decide", {{"X-Orvex-Token", "tok"}, {"Authorization", kSecret}}, 200},
      {"/v1/mainvane", {{"x-orvex-token", " tok "}}, 200},
      {"/recall", {{"X-Orvex-Token", "tok"}}, 401},  // the API's own routes keep their rule
      {"/recall", {{"Authorization", "Bearer tok"}}, 200},
  };
  for (const auto& c : cases) {
    // Each route gets a body in its own form, so a 200 means the request was accepted in full and
    // a 401 can only come from the token.
    const std::string body = c.route == "/recall" ? api_body("{}") : c.route == "/v1/mainvane" ? hosted_body("{}")
                                                                                                : local_body("{}");
    const auto result = send_request(*server.client(), "POST", c.route, body, c.headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << c.route << " " << (c.headers.empty() ? "" : c.headers.begin()->first);
  }
  // back() on an empty list is undefined, so the test ends here if nothing reached the model.
  ASSERT_FALSE(g.local.requests().empty());
  EXPECT_EQ(g.local.requests().back().header("Authorization"), kSecret);
  // The token is meant for this server alone and is taken out before relaying, while the model's
  // own key goes through.
  EXPECT_FALSE(g.local.requests().back().has_header("X-Orvex-Token"));
}

TEST(ServeModelRoutes, an_upstream_that_is_the_server_itself_is_refused_at_start) {
  const struct {
    std::string variable, url;
  } cases[] = {
      {"ORVEX_LOCAL_URL", "http://127.0.0.1:{port}/v1/decide"},
      {"ORVEX_LOCAL_URL", "http://localhost:{port}/v1/decide"},
      {"ORVEX_ZARN_URL", "http://127.0.0.1:{port}/v1/mainvane"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.deadline = std::chrono::seconds(20);
    // The address has to contain the server's port before the server runs, so the port is picked
    // here instead of asking for port 0.
    const std::string port = std::to_string(testkit::free_port());
    std::string url = c.url;
    // The placeholder {port} is 6 characters long.
    url.replace(url.find("{port}"), 6, port);
    box.env[c.variable] = url;
    const auto ran = box.run({"serve", "--port", port});
    EXPECT_EQ(ran.exit_code, 2) << url;
    EXPECT_EQ(ran.err, "orvex: " + c.variable + " points at this server (127.0.0.1:" + port +
                           "): its model routes would send every request back to themselves\n");
    EXPECT_EQ(ran.out, "");
  }
}

TEST(ServeModelRoutes, a_request_that_comes_back_through_a_loop_of_servers_is_refused_with_508) {
  // Two servers, each the other's model.
  Sandbox first_box, second_box;
  // Each server must be told the other's address before either is running, so both ports are
  // chosen first, and they must differ for there to be two servers.
  const int first_port = testkit::free_port();
  int second_port = testkit::free_port();
  while (second_port == first_port) second_port = testkit::free_port();
  // Each address names the other server, so the check at start that refuses a server pointing at
  // itself does not apply, and the loop shows only once a request travels round it.
  first_box.env["ORVEX_LOCAL_URL"] = "http://127.0.0.1:" + std::to_string(second_port) + "/v1/decide";
  second_box.env["ORVEX_LOCAL_URL"] = "http://127.0.0.1:" + std::to_string(first_port) + "/v1/decide";
  RunningServer first = testkit::start_server_with(first_box, {"--port", std::to_string(first_port)}, first_port);
  RunningServer second = testkit::start_server_with(second_box, {"--port", std::to_string(second_port)}, second_port);
  // Neither server has a schema for these questions, so both relay: the first asks the second, the
  // second asks the first, and there the request is recognised. The 508 then travels back to the
  // client like any other error reply of a model.
  const auto result = send_request(*first.client(), "POST", "/v1/decide", R"({"questions":{},"state":1})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 508) << result->body;
  // The error has to name the variable to change.
  EXPECT_TRUE(json_of(result)["error"].get<std::string>().find("ORVEX_LOCAL_URL") != std::string::npos) << result->body;
  // Another server's mark alone is no loop.
  const auto passing = send_request(*second.client(), "GET", "/health", "", {{"X-Orvex-Via", "0123456789abcdef"}});
  ASSERT_TRUE(passing);
  EXPECT_EQ(passing->status, 200);
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// Cache-Control: no-store on a model route: a miss goes to the model and its
// reply comes back as it came, counted as a miss but not stored; a decision
// already stored is still answered from the cache.
TEST(ServeModelRoutes, no_store_relays_a_miss_without_keeping_it_and_still_answers_a_hit) {
  struct Route {
    std::string path, body, reply;
    // A pointer to a member lets the table say which fake belongs to a route before any Gateway
    // exists; g.*route.model then picks it out of the current one.
    FakeHttpServer Gateway::*model;
  };
  const Route routes[] = {
      {"/v1/decide", local_body(R"({"subject":"refund"})"), kLocalReply, &Gateway::local},
      {"/v1/mainvane", hosted_body(R"({"subject":"refund"})"), kHostedReply, &Gateway::hosted},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.path);
    // Each route starts with a new data directory and new fakes, so the figures below are whole
    // counts and not differences.
    Gateway g;
    RunningServer server = start_server(g.box);
    auto client = server.client();
    const httplib::Headers no_store{{"Cache-Control", "no-store"}};
    // Path and body stay the same in all three requests, so only the header can account for a
    // different outcome.
    const auto asked = [&](const httplib::Headers& headers) {
      return send_request(*client, "POST", route.path, route.body, headers);
    };
    const auto unstored = asked(no_store);
    ASSERT_TRUE(unstored);
    EXPECT_EQ(unstored->status, 200);
    EXPECT_EQ(unstored->body, route.reply);
    EXPECT_EQ(unstored->get_header_value("X-Orvex-Cache"), "miss");
    Json figures = json_of(send_request(*client, "GET", "/stats"));
    EXPECT_EQ(figures["decisions"], 0) << figures;
    EXPECT_EQ(figures["misses"], 1) << figures;

    // Not stored: the next plain request is a miss too, and this one is kept.
    const auto stored = asked({});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->get_header_value("X-Orvex-Cache"), "miss");
    // Two requests reached the model: the no-store one and the plain one after it.
    EXPECT_EQ(((g.*route.model).requests().size()), 2u);

    const auto hit = asked(no_store);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->status, 200);
    EXPECT_EQ(hit->get_header_value("X-Orvex-Cache"), "hit");
    // The count has not moved, so no-store keeps a reply from being stored but does not force a
    // new call.
    EXPECT_EQ(((g.*route.model).requests().size()), 2u);
    figures = json_of(send_request(*client, "GET", "/stats"));
    EXPECT_EQ(figures["decisions"], 1) << figures;
    // Both relayed requests count as misses although only the second was stored, which leaves 1
    // decision, 2 misses and 1 hit.
    EXPECT_EQ(figures["misses"], 2) << figures;
    EXPECT_EQ(figures["hits"], 1) << figures;
  }
}

// A no-store miss whose model fails is relayed as it came, and nothing is kept.
TEST(ServeModelRoutes, no_store_relays_a_failing_model_and_keeps_nothing) {
  Gateway g;
  // Replaces the success reply that Gateway set for this route.
  g.local.reply("POST", "/v1/decide", {503, R"({"error":"overloaded"})"});
  RunningServer server = start_server(g.box);
  auto client = server.client();
  const auto failed =
      send_request(*client, "POST", "/v1/decide", local_body(R"({"subject":"x"})"), {{"Cache-Control", "no-store"}});
  ASSERT_TRUE(failed);
  // The model's own status comes through; 502 is kept for a model that gave no reply at all.
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->body, R"({"error":"overloaded"})");
  EXPECT_EQ(json_of(send_request(*client, "GET", "/stats"))["decisions"], 0);
}

}  // namespace
}  // namespace orvex
