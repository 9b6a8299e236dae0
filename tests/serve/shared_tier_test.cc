// `orvex serve` with the shared tier: /recall and /decide look in the local
// ledger, then the shared tier, over one connection the server keeps and
// opens again after the tier's server restarts; faults are misses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "serve/running_server.h"
#include "support/metrics_reader.h"
#include "support/redis_server.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::RedisServer;
using testkit::RunningServer;
using testkit::Sandbox;
using testkit::send_request;
using testkit::start_server;

constexpr const char* kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";

std::string decision(int n) {
  return std::string(R"({"schema":)") + kSchema + R"(,"state":{"subject":"refund )" + std::to_string(n) + R"("}})";
}

Json post(httplib::Client& client, const std::string& path, const std::string& body) {
  const auto result = send_request(client, "POST", path, body);
  if (!result) return Json("(no answer)");
  return parse_json(result->body).value_or(Json(result->body));
}

struct SharedMachine : Sandbox {
  explicit SharedMachine(const std::string& address) {
    env["ORVEX_SHARED"] = address;
    env["ORVEX_SERVE_METRICS"] = "1";
  }
};

testkit::Scrape scrape(httplib::Client& client) {
  const auto result = send_request(client, "GET", "/metrics");
  const testkit::Scrape read = testkit::read_scrape(result ? result->body : "");
  EXPECT_EQ(read.error, "");
  return read;
}

// How many clients the redis-server has, the asking one included.
int connected_clients(const RedisServer& redis) {
  const std::string list = redis.command({"CLIENT", "LIST"});
  return static_cast<int>(std::count(list.begin(), list.end(), '\n'));
}

TEST(ServeSharedTier, recall_and_decide_take_what_another_machine_decided) {
  RedisServer redis;
  SharedMachine elsewhere(redis.address());
  SharedMachine here(redis.address());
  here.env["ORVEX_BACKEND"] = "local";
  here.env["ORVEX_LOCAL_URL"] = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/v1/decide";

  RunningServer other = start_server(elsewhere);
  auto other_client = other.client();
  const Json bought = post(*other_client, "/decide", decision(1));
  ASSERT_EQ(bought["cached"], false) << bought;
  post(*other_client, "/decide", decision(2));

  RunningServer server = start_server(here);
  auto client = server.client();
  const Json recalled = post(*client, "/recall", decision(1));
  EXPECT_EQ(recalled["hit"], true) << recalled;
  EXPECT_EQ(recalled["cached"], true);
  EXPECT_EQ(recalled["answers"], bought["answers"]);
  EXPECT_EQ(recalled["fingerprint"], bought["fingerprint"]);

  const Json decided = post(*client, "/decide", decision(2));
  EXPECT_EQ(decided["cached"], true) << decided;
  EXPECT_EQ(decided["source"], "mock");

  const Json missed = post(*client, "/recall", decision(3));
  EXPECT_EQ(missed["hit"], false) << missed;

  const auto stats = send_request(*client, "GET", "/stats");
  ASSERT_TRUE(stats);
  const Json figures = parse_json(stats->body).value_or(Json());
  EXPECT_EQ(figures["hits"], 2);
  EXPECT_EQ(figures["misses"], 1);
  EXPECT_EQ(figures["decisions"], 2);
  const testkit::Scrape metrics = scrape(*client);
  EXPECT_EQ(metrics("orvex_shared_hits_total"), 2);
  EXPECT_EQ(metrics("orvex_shared_misses_total"), 1);
  EXPECT_EQ(metrics("orvex_shared_faults_total"), 0);
  EXPECT_EQ(metrics(R"(orvex_cache_hits_total{schema="support.route"})"), 2);
  EXPECT_EQ(metrics(R"(orvex_cache_misses_total{schema="support.route"})"), 1);
  EXPECT_EQ(metrics("orvex_backend_calls_total"), 0);
  EXPECT_EQ(server.stop().err, "");
}

TEST(ServeSharedTier, decide_offers_new_decisions_over_one_kept_connection) {
  RedisServer redis;
  SharedMachine here(redis.address());
  RunningServer server = start_server(here);
  auto client = server.client();
  const int before = connected_clients(redis);
  for (int n = 0; n < 20; ++n) EXPECT_EQ(post(*client, "/decide", decision(n))["cached"], false);
  // 20 decisions and their schema; the server's one connection, and ours.
  EXPECT_EQ(redis.command({"DBSIZE"}), "(integer) 21");
  EXPECT_EQ(connected_clients(redis), 2);
  EXPECT_LE(before, 2);
}

TEST(ServeSharedTier, a_restarted_shared_server_is_used_again_and_no_request_fails_meanwhile) {
  RedisServer redis;
  SharedMachine here(redis.address());
  SharedMachine elsewhere(redis.address());
  RunningServer server = start_server(here);
  auto client = server.client();
  EXPECT_EQ(post(*client, "/decide", decision(1))["cached"], false);

  redis.kill();
  // While it is down, decisions go on from the backend and the ledger.
  EXPECT_EQ(post(*client, "/decide", decision(2))["cached"], false);
  EXPECT_EQ(post(*client, "/recall", decision(3))["hit"], false);
  EXPECT_EQ(post(*client, "/decide", decision(1))["cached"], true);
  // Each fault is counted (the warning on standard error comes once).
  const testkit::Scrape down = scrape(*client);
  EXPECT_GE(down("orvex_shared_faults_total"), 1);
  EXPECT_EQ(down("orvex_shared_misses_total"), 3);  // the first decision's, and the two after the kill

  redis.start();
  elsewhere.run({"publish", "--shared"});  // nothing there yet: elsewhere holds nothing
  RunningServer other = start_server(elsewhere);
  auto other_client = other.client();
  post(*other_client, "/decide", decision(4));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool hit = false;
  while (!hit && std::chrono::steady_clock::now() < deadline) {
    hit = post(*client, "/recall", decision(4))["hit"] == true;
    if (!hit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(hit);
  const std::string err = server.stop().err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(ServeSharedTier, a_shared_server_that_does_not_answer_delays_a_request_by_the_time_out_at_most) {
  RedisServer redis;
  SharedMachine here(redis.address());
  here.env["ORVEX_SHARED_TIMEOUT_MS"] = "200";
  RunningServer server = start_server(here);
  auto client = server.client();
  redis.pause();
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < 5; ++n) EXPECT_EQ(post(*client, "/decide", decision(n))["cached"], false);
  const auto spent = std::chrono::steady_clock::now() - start;
  redis.resume();
  // Five requests: a time-out or two, then the pause before the next try; a
  // generous bound against a loaded machine, far below five hangs.
  EXPECT_LT(spent, std::chrono::seconds(3));
}

}  // namespace
}  // namespace orvex
