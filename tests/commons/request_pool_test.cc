// Many catalogue requests at once against a scripted service on loopback.
#include "commons/request_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fakes/fake_http.h"
#include "fakes/in_flight_gate.h"

namespace orvex {
namespace {

using testkit::FakeHttpServer;
using testkit::RecordedRequest;
using testkit::ScriptedReply;

std::vector<HostedCall> numbered_calls(int count) {
  std::vector<HostedCall> calls;
  for (int i = 0; i < count; ++i) calls.push_back({"PUT", "/v1/decisions", Json{{"n", i}}});
  return calls;
}

int number_of(const RecordedRequest& request) { return Json::parse(request.body)["n"].get<int>(); }

TEST(RequestPool, sends_every_call_on_at_most_its_connections) {
  FakeHttpServer server;
  server.reply("PUT", "/api/v1/decisions", {200, "{}"});
  RequestPool pool(8);
  int acknowledged = 0;
  const PoolOutcome outcome =
      pool.send_all(hosted_config(server.url("/api"), "k"), numbered_calls(200), [&] { ++acknowledged; });
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.acknowledged, 200u);
  EXPECT_EQ(acknowledged, 200);

  std::set<int> numbers, connections;
  for (const auto& request : server.requests()) {
    numbers.insert(number_of(request));
    connections.insert(request.remote_port);
    EXPECT_EQ(request.header("authorization"), "Bearer k");
  }
  EXPECT_EQ(numbers.size(), 200u);
  EXPECT_LE(connections.size(), 8u) << "connections are kept alive between requests";

  // The connections stay open for the next run of calls.
  ASSERT_EQ(pool.send_all(hosted_config(server.url("/api"), "k"), numbered_calls(50)).acknowledged, 50u);
  for (const auto& request : server.requests()) connections.insert(request.remote_port);
  EXPECT_LE(connections.size(), 8u);
}

// The pool really has several calls in flight: the service holds each call
// until eight are waiting together.
TEST(RequestPool, has_as_many_calls_in_flight_as_connections) {
  FakeHttpServer server;
  testkit::InFlightGate gate(8);
  server.reply_with("PUT", "/api/v1/decisions", gate.handler());
  RequestPool pool(8);
  EXPECT_EQ(pool.send_all(hosted_config(server.url("/api"), "k"), numbered_calls(64)).acknowledged, 64u);
  EXPECT_FALSE(gate.gave_up());
  EXPECT_EQ(gate.most(), 8);
}

// After a failure no call is started: every call before the first failed one
// was sent and acknowledged, and the error is that call's, though calls after
// it, sent at the same time, may have failed sooner. The service fails every
// call from a number on, so each connection sends at most one failing call.
TEST(RequestPool, stops_at_the_first_failure_and_reports_it) {
  struct Case {
    int first_failing;
    std::size_t connections;
  };
  const std::vector<Case> cases = {{37, 8}, {37, 1}, {0, 8}, {399, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first_failing) + " with " + std::to_string(c.connections) + " connections");
    FakeHttpServer server;
    server.reply_with("PUT", "/api/v1/decisions", [&](const RecordedRequest& request) {
      const int n = number_of(request);
      if (n >= c.first_failing) return ScriptedReply{500, compact(Json{{"message", "refused " + std::to_string(n)}})};
      return ScriptedReply{200, "{}"};
    });
    RequestPool pool(c.connections);
    const PoolOutcome outcome = pool.send_all(hosted_config(server.url("/api"), "k"), numbered_calls(400));
    EXPECT_EQ(outcome.error, "refused " + std::to_string(c.first_failing));
    EXPECT_EQ(outcome.acknowledged, static_cast<std::size_t>(c.first_failing));

    std::set<int> sent;
    for (const auto& request : server.requests()) sent.insert(number_of(request));
    for (int n = 0; n <= c.first_failing; ++n) EXPECT_TRUE(sent.contains(n)) << n;
    EXPECT_LE(sent.size(), c.first_failing + c.connections) << "calls were started after the failure";
  }
}

}  // namespace
}  // namespace orvex
