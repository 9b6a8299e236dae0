// The hub at its doors: many slow clients, and requests refused from their
// head before their body is read.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hub/api.h"
#include "hub/head_check.h"
#include "hub_fixture.h"
#include "support/raw_connection.h"
#include "support/trickling_clients.h"

namespace orvex::hub {
namespace {

using namespace std::chrono_literals;
using testkit::RawConnection;

class HubListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = std::make_unique<HubProcess>("sqlite:" + (sandbox.root / "hub.db").string(), sandbox.home);
  }
  std::string mint() const { return hub->call("POST", "/api/v1/keys", Json::object()).body.value("key", ""); }

  testkit::Sandbox sandbox;
  std::unique_ptr<HubProcess> hub;
};

// Clients that trickle for as long as the test lasts, reconnecting whenever
// they are cut off: far more of them than the requests served at once. The
// bound is generous; what it rules out is waiting for the trickling to end.
TEST_F(HubListenerTest, health_is_answered_while_two_hundred_clients_trickle_without_end) {
  testkit::TricklingClients tricklers(hub->port(), 200, "GET /api/v1/listings HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  EXPECT_EQ(tricklers.open(), 200);
  std::this_thread::sleep_for(1s);
  for (int ask = 0; ask < 3; ++ask) {
    const HttpReply health = hub->call("GET", "/health");
    EXPECT_EQ(health.status, 200) << "no answer within 30 s while 200 clients trickle (ask " << ask << ")";
    std::this_thread::sleep_for(2s);
  }
  // The trickling went on throughout: the clients were cut off and came back.
  EXPECT_GT(tricklers.reopened(), 0);
}

// Clients that keep their connections alive and ask again before the
// keep-alive time runs out hold their connections for good: more of them than
// the requests served at once still leave room for everyone else.
TEST_F(HubListenerTest, kept_alive_clients_that_ask_now_and_then_leave_room_for_others) {
  constexpr int kClients = 64;
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawConnection>(hub->port()));
  for (int round = 0; round < 2; ++round) {
    for (auto& client : clients) client->send("GET /api/v1/listings HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < kClients; ++i) {
      const auto reply = clients[i]->read_reply();
      ASSERT_TRUE(reply) << "client " << i << ", round " << round;
      EXPECT_EQ(reply->status, 200) << "client " << i;
    }
    EXPECT_EQ(hub->call("GET", "/health").status, 200) << "round " << round;
    std::this_thread::sleep_for(4s);
  }
}

TEST_F(HubListenerTest, a_request_without_a_key_is_refused_before_its_body_is_read) {
  // None of these bodies is ever sent: the answer comes from the head alone.
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"chunked, no key", "POST /api/v1/recall HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"declared length, no key", "PUT /api/v1/decisions HTTP/1.1\r\nHost: x\r\nContent-Length: 900000\r\n\r\n"},
      {"another scheme", "POST /api/v1/wallet/deposit HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YTpi\r\n"
                         "Content-Length: 100\r\n\r\n"},
      {"the scheme without a key", "POST /api/v1/listings HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer \r\n"
                                   "Content-Length: 100\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection connection(hub->port());
    ASSERT_TRUE(connection.connected()) << c.name;
    connection.send(c.head);
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 401) << c.name;
    EXPECT_NE(reply->body.find("missing or unknown API key"), std::string::npos) << c.name << ": " << reply->body;
    EXPECT_TRUE(connection.closed_within(10s)) << c.name;
  }
}

TEST_F(HubListenerTest, a_chunked_body_over_the_limit_is_refused_even_with_a_key_and_moves_nothing) {
  const std::string key = mint();
  ASSERT_FALSE(key.empty());
  const std::string padded = R"({"micros":5000,"pad":")" + std::string(1 << 20, 'p') + "\"}";
  std::string chunks;
  for (std::size_t at = 0; at < padded.size(); at += 64 * 1024) {
    const std::string part = padded.substr(at, 64 * 1024);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    chunks += std::string(size) + "\r\n" + part + "\r\n";
  }
  chunks += "0\r\n\r\n";
  RawConnection connection(hub->port());
  connection.send("POST /api/v1/wallet/deposit HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
                  "\r\nTransfer-Encoding: chunked\r\n\r\n");
  connection.send(chunks);
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_NE(reply->body.find("1 MiB"), std::string::npos) << reply->body;
  EXPECT_TRUE(connection.closed_within(10s));
  const HttpReply wallet = hub->call("GET", "/api/v1/wallet", std::nullopt, key);
  EXPECT_EQ(wallet.status, 200);
  EXPECT_EQ(wallet.body.value("balance_micros", -1), 0) << wallet.body.dump();
}

TEST_F(HubListenerTest, a_post_without_a_length_is_an_empty_body_answered_at_once) {
  const std::string key = mint();
  RawConnection connection(hub->port());
  connection.send("POST /api/v1/wallet/deposit HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key + "\r\n\r\n" +
                  "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400) << reply->body;
  EXPECT_EQ(reply->body.find("malformed HTTP request"), std::string::npos) << reply->body;
  const auto next = connection.read_reply();
  ASSERT_TRUE(next) << "the connection was not kept for the next request";
  EXPECT_EQ(next->status, 200);
}

TEST_F(HubListenerTest, a_stalled_body_is_answered_408_and_closed) {
  const std::string key = mint();
  RawConnection connection(hub->port());
  connection.send("PUT /api/v1/decisions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
                  "\r\nContent-Length: 50\r\n\r\n{\"sch");
  const auto reply = connection.read_reply(60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
  EXPECT_NE(reply->body.find("did not arrive in time"), std::string::npos) << reply->body;
  EXPECT_TRUE(connection.closed_within(10s));
}

// The head check and the routes agree: a route refuses a request without a
// key exactly when the head check would have refused it already.
TEST(HubHeadCheck, a_route_is_checked_for_a_key_exactly_when_it_asks_for_one) {
  testkit::Sandbox sandbox;
  auto store = open_store("sqlite:" + (sandbox.root / "hub.db").string());
  ASSERT_TRUE(store) << store.error();
  ServiceState state;
  for (const auto& [method, path] : route_table()) {
    const std::string full = std::string(kApiPrefix) + std::string(path);
    ApiRequest request;
    request.method = std::string(method);
    request.path = full;
    request.peer = "127.0.0.1";
    const ApiReply reply = handle_request(request, **store, state);
    EXPECT_EQ(reply.status == 401, route_needs_key(method, full)) << method << " " << full << ": " << reply.status;
  }
  EXPECT_FALSE(route_needs_key("POST", "/nowhere"));
  EXPECT_FALSE(route_needs_key("DELETE", "/api/v1/wallet")) << "not a route: answered 405 after the body";
}

TEST(HubHeadCheck, what_may_carry_a_key) {
  const struct {
    const char* authorization;
    bool may;
  } cases[] = {
      {"Bearer ohk_abc", true}, {"bearer ohk_abc", true}, {"BEARER x", true},  {"Bearer ", false},
      {"Bearer   ", false},     {"Bearer", false},        {"Basic YTpi", false}, {"", false},
      {"Bearerx abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_carry_key(c.authorization), c.may) << "'" << c.authorization << "'";
}

}  // namespace
}  // namespace orvex::hub
