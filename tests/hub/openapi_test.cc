// docs/openapi/orvex-hub.yaml describes the hub as it is: the routes of its
// table, and replies recorded from a running hub through a whole market run
// match the schemas given for them (tests/support/openapi_check.py).
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "hub/api.h"
#include "hub/hub_fixture.h"

namespace orvex::hub {
namespace {

using testkit::Sandbox;

// Sends requests and keeps each reply in the order it came, for the checker to read at the end. It
// has its own client because HttpReply keeps neither the content type nor the body's exact text,
// and both are recorded.
struct Recorder {
  int port = 0;
  Json replies = Json::array();

  // Sends the request and records the reply; returns its JSON body (null when not JSON).
  Json send(const std::string& method, const std::string& path, const std::optional<Json>& body, const std::string& key,
            int expected_status) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20);
    httplib::Headers headers;
    if (!key.empty()) headers.emplace("Authorization", "Bearer " + key);
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = headers;
    if (body) {
      request.body = body->dump();
      request.set_header("Content-Type", "application/json");
    }
    const auto result = client.send(request);
    // Without a reply there is nothing to record: the test is marked failed, and replies grows by
    // nothing.
    if (!result) {
      ADD_FAILURE() << method << " " << path << ": no reply";
      return Json();
    }
    // An unexpected status fails the test but is still recorded, so the checker sees what the hub
    // really sent.
    EXPECT_EQ(result->status, expected_status) << method << " " << path << " " << result->body;
    // Drops "/api" and keeps the slash after it: "/api/v1/keys" is recorded as "/v1/keys". Other
    // paths stay whole.
    std::string below = path.starts_with("/api/") ? path.substr(4) : path;
    replies.push_back({{"method", method},
                       {"path", below},
                       {"status", result->status},
                       {"content_type", result->get_header_value("Content-Type")},
                       {"body", result->body}});
    return parse_json(result->body).value_or(Json());
  }
};

// Walks one market through good and refused requests so that many kinds of reply are recorded. The
// order carries the meaning: the same request can get another status once a schema, a listing or a
// deposit exists.
TEST(OpenApi, the_hub_description_matches_the_routes_and_recorded_replies) {
  Sandbox dir;
  // The metrics setting goes in through the hub's environment; /api/metrics is asked for near the
  // end and must answer 200.
  HubProcess hub(fresh_store_url(Backend::sqlite, dir.root), dir.home, {}, {{"ORVEX_HUB_METRICS", "1"}});
  Recorder r{hub.port()};
  const Json schema = Json::parse(R"({"id":"s.route","version":1,"questions":{"q":{"type":"choice","options":["a","b"]}}})");
  // The same id and version with different content, to bring about the 409 below.
  Json other_document = schema;
  other_document["owner"] = "someone else";
  const std::string fingerprint(64, 'a');

  r.send("GET", "/api/health", std::nullopt, "", 200);
  const std::string seller = r.send("POST", "/api/v1/keys", Json::object(), "", 201).value("key", "");
  const std::string buyer = r.send("POST", "/api/v1/keys", Json::object(), "", 201).value("key", "");
  r.send("POST", "/api/v1/schemas", Json{{"schema", schema}}, seller, 201);
  // Publishing the identical document again is no conflict: it answers 200, where the first time
  // gave 201.
  r.send("POST", "/api/v1/schemas", Json{{"schema", schema}}, seller, 200);
  r.send("POST", "/api/v1/schemas", Json{{"schema", other_document}}, seller, 409);
  r.send("POST", "/api/v1/schemas", Json{{"schema", schema}}, "", 401);
  r.send("POST", "/api/v1/schemas", Json::object(), seller, 400);
  const Json decision{{"fingerprint", fingerprint}, {"model", "m1"},          {"schema_id", "s.route"},
                      {"schema_version", 1},        {"answers", {{"q", "a"}}}, {"confidence", 0.9}};
  r.send("PUT", "/api/v1/decisions", decision, seller, 200);
  r.send("PUT", "/api/v1/decisions", Json{{"fingerprint", "x"}}, seller, 400);
  const Json listing =
      r.send("POST", "/api/v1/listings", Json{{"model", "m1"}, {"schema_id", "s.route"}, {"price_micros", 2000}}, seller,
             200);
  // If no listing came back, the id is left empty and the run goes on, with the failures showing
  // up in the requests that use it.
  const std::string listing_id = listing.contains("listing") ? listing["listing"].value("id", "") : "";
  r.send("GET", "/api/v1/listings", std::nullopt, "", 200);
  const Json recall{{"fingerprint", fingerprint}, {"model", "m1"}, {"schema_id", "s.route"}, {"listing_id", listing_id}};
  // The buyer's wallet is still empty, so the recall is refused. After the deposit the same body
  // is answered with 200.
  r.send("POST", "/api/v1/recall", recall, buyer, 402);
  r.send("POST", "/api/v1/wallet/deposit", Json{{"micros", 10000}}, buyer, 200);
  r.send("POST", "/api/v1/recall", recall, buyer, 200);
  Json capped = recall;
  // The price is 2000 and the cap 1, so this is refused for the cap and not for want of money: the
  // deposit was 10000 and one recall has been paid.
  capped["max_price_micros"] = 1;
  r.send("POST", "/api/v1/recall", capped, buyer, 402);
  Json bought = decision;
  // The seller's decision, unchanged, pushed by the buyer who has just bought it: the hub answers
  // 409.
  r.send("PUT", "/api/v1/decisions", bought, buyer, 409);
  Json unknown = recall;
  // Has the form of a listing id but belongs to no listing, hence 404 and not 400.
  unknown["listing_id"] = "lst-nothere000";
  r.send("POST", "/api/v1/recall", unknown, buyer, 404);
  Json miss = recall;
  // Nobody published this fingerprint. A miss is an ordinary answer with status 200, and needs no
  // listing.
  miss["fingerprint"] = std::string(64, 'b');
  miss.erase("listing_id");
  r.send("POST", "/api/v1/recall", miss, buyer, 200);
  r.send("GET", "/api/v1/usage", std::nullopt, buyer, 200);
  r.send("GET", "/api/v1/earnings", std::nullopt, seller, 200);
  r.send("GET", "/api/v1/wallet", std::nullopt, buyer, 200);
  r.send("GET", "/api/v1/wallet", std::nullopt, "", 401);
  r.send("GET", "/api/metrics", std::nullopt, "", 200);

  Json routes = Json::array();
  // Taken from the hub's own table, so a route added there reaches the checker without a change
  // here.
  for (const auto& [method, path] : route_table()) routes.push_back({std::string(method), std::string(path)});
  const auto recorded = dir.write(dir.tmp / "recorded.json", compact(Json{{"routes", routes}, {"replies", r.replies}}));
  const std::filesystem::path tests = ORVEX_TESTS_DIR;
  const auto checked = testkit::run_program(
      {"/usr/bin/python3", (tests / "support" / "openapi_check.py").string(),
       (tests.parent_path() / "docs" / "openapi" / "orvex-hub.yaml").string(), recorded.string()},
      dir.env, dir.work);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  // The exit code alone would not show that every reply was read, so the count is compared as
  // well: the 24 requests above should give "24 replies checked, 0 problems".
  EXPECT_NE(checked.out.find(std::to_string(r.replies.size()) + " replies checked, 0 problems"), std::string::npos)
      << checked.out << checked.err;
}

}  // namespace
}  // namespace orvex::hub
