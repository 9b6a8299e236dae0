// `orvex serve` under a model that is slow, failing or cut off: a crowd of
// misses and slow clients does not hold up the cache, a kill -9 with calls
// in flight loses no decision whose reply was sent, and a concurrent mix
// leaves what one-at-a-time answering gives for the order the ledger shows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "serve/held_model.h"
#include "serve/running_server.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::HeldModel;
using testkit::RecordedRequest;
using testkit::RunningServer;
using testkit::Sandbox;
using testkit::ScriptedReply;
using testkit::send_request;
using testkit::start_server;

constexpr const char* kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";

std::string decision(int n) { return std::string(R"({"schema":)") + kSchema + R"(,"state":{"n":)" + std::to_string(n) + "}}"; }

Json json_of(const httplib::Result& result) {
  if (!result) return Json("(no answer)");
  return parse_json(result->body).value_or(Json("(not JSON) " + result->body));
}

// A connection that sends the start of a request head and then nothing.
int trickling_client(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fd;
  const std::string start = "POST /decide HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-";
  (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  return fd;
}

std::vector<std::string> ledger_lines(const Sandbox& box) {
  std::istringstream text(box.read(box.data / "ledger.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

TEST(ServeBusyModel, two_hundred_misses_in_flight_and_trickling_heads_leave_the_cache_answering) {
  HeldModel model;
  Sandbox box;
  box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
  box.write("state.json", R"({"n":-1})");
  ASSERT_EQ(box.run({"decide", "--schema", "support.route", "--state", "state.json"}).exit_code, 0);  // the mock's
  box.env["ORVEX_BACKEND"] = "local";
  box.env["ORVEX_LOCAL_URL"] = model.url();
  RunningServer server = start_server(box);

  constexpr int kMisses = 200;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int n = 0; n < kMisses; ++n) {
    clients.emplace_back([&, n] {
      const auto result = send_request(*server.client(), "POST", "/decide", decision(n));
      if (result && result->status == 200) ++answered;
    });
  }
  std::vector<int> slow;
  for (int i = 0; i < 50; ++i) slow.push_back(trickling_client(server.port));
  ASSERT_TRUE(model.wait_inside(64)) << "the server's 64 places were not all taken";

  // The test's bound: far above any answer that does not wait for the model.
  const auto bound = std::chrono::seconds(5);
  auto client = server.client();
  for (int round = 0; round < 5; ++round) {
    const auto started = std::chrono::steady_clock::now();
    const auto health = send_request(*client, "GET", "/health");
    const auto hit = send_request(*client, "POST", "/recall", decision(-1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
    ASSERT_TRUE(health && hit);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(json_of(hit)["hit"], true) << hit->body;
  }
  EXPECT_EQ(model.peak(), 64);  // ORVEX_SERVE_BACKEND_CALLS' default

  model.open();
  for (auto& thread : clients) thread.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(answered.load(), kMisses);
  EXPECT_EQ(json_of(send_request(*client, "GET", "/stats"))["decisions"], kMisses + 1);
}

TEST(ServeBusyModel, kill_9_with_calls_in_flight_keeps_every_decision_whose_reply_was_sent) {
  // Odd states are answered at once, even ones wait for a gate that never opens.
  HeldModel model(nullptr, [](const RecordedRequest& request) {
    const auto body = parse_json(request.body);
    return !body || (*body)["state"]["n"].get<int>() % 2 == 0;
  });
  Sandbox box;
  box.env["ORVEX_BACKEND"] = "local";
  box.env["ORVEX_LOCAL_URL"] = model.url();
  box.env["ORVEX_SERVE_BACKEND_CALLS"] = "128";
  RunningServer server = start_server(box);

  constexpr int kRequests = 128;
  std::mutex mutex;
  std::set<int> replied;
  std::vector<std::thread> clients;
  for (int n = 0; n < kRequests; ++n) {
    clients.emplace_back([&, n] {
      const auto result = send_request(*server.client(), "POST", "/decide", decision(n));
      if (result && result->status == 200) {
        std::lock_guard lock(mutex);
        replied.insert(n);
      }
    });
  }
  ASSERT_TRUE(model.wait_inside(kRequests / 2));
  // Every odd state's reply has arrived before the kill.
  for (int i = 0; i < 20000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (replied.size() == kRequests / 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(::kill(server.process->pid(), SIGKILL), 0);
  server.stop();
  model.open();
  for (auto& thread : clients) thread.join();

  // Nothing half-written: every line of the log is whole.
  for (const std::string& line : ledger_lines(box)) EXPECT_TRUE(parse_json(line).has_value()) << line;
  box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
  std::lock_guard lock(mutex);
  EXPECT_EQ(replied.size(), static_cast<std::size_t>(kRequests / 2));
  for (int n : replied) {
    box.write("state.json", "{\"n\":" + std::to_string(n) + "}");
    const auto recalled = box.run({"recall", "--schema", "support.route", "--state", "state.json"});
    EXPECT_EQ(recalled.exit_code, 0) << "state " << n << " was answered and then lost";
  }
}

// One request of the mix and what it was answered.
struct Sent {
  bool decide = false;
  int state = 0;
  int status = 0;
  Json body;
};

TEST(ServeBusyModel, a_concurrent_mix_gives_what_one_at_a_time_answering_gives_for_the_ledgers_order) {
  // States divisible by 5 always fail at the model; every third call takes a
  // few milliseconds, so that calls overlap; each state has answers of its own.
  testkit::FakeHttpServer failing(64);
  Sandbox box;
  box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
  box.env["ORVEX_BACKEND"] = "local";
  failing.reply_with("POST", "/v1/decide", [&](const RecordedRequest& request) {
    const auto body = parse_json(request.body);
    const int n = body ? (*body)["state"]["n"].get<int>() : 0;
    if (n % 5 == 0) return ScriptedReply{503, R"({"error":"down"})"};
    if (n % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(n % 7));
    return ScriptedReply{200, R"({"answers":{"queue":{"choice":"s)" + std::to_string(n) + R"("}}})"};
  });
  box.env["ORVEX_LOCAL_URL"] = failing.url("/v1/decide");
  box.env["ORVEX_SERVE_BACKEND_CALLS"] = "8";
  RunningServer server = start_server(box);

  std::mt19937 random(20270103);
  constexpr int kClients = 12;
  constexpr int kEach = 40;
  std::vector<std::vector<Sent>> plans(kClients);
  for (auto& plan : plans) {
    for (int i = 0; i < kEach; ++i) plan.push_back(Sent{random() % 3 != 0, static_cast<int>(random() % 15) + 1});
  }
  std::vector<std::thread> clients;
  for (auto& plan : plans) {
    clients.emplace_back([&] {
      auto client = server.client();
      for (Sent& sent : plan) {
        const auto result = send_request(*client, "POST", sent.decide ? "/decide" : "/recall", decision(sent.state));
        sent.status = result ? result->status : 0;
        sent.body = json_of(result);
      }
    });
  }
  for (auto& thread : clients) thread.join();
  const Json figures = json_of(send_request(*server.client(), "GET", "/stats"));
  server.stop();

  // The serial answer for each request, given what the ledger had when it
  // was answered: decided states answer their answers, a failing state 502.
  std::map<int, std::size_t> hits_of, fresh_of;
  std::size_t hits = 0, misses = 0, failed = 0;
  for (const auto& plan : plans) {
    for (const Sent& sent : plan) {
      ASSERT_TRUE(sent.status == 200 || sent.status == 502) << sent.status << " " << sent.body;
      if (sent.status == 502) {
        EXPECT_TRUE(sent.decide && sent.state % 5 == 0) << sent.body;
        ++failed;
        ++misses;
        continue;
      }
      const bool hit = sent.decide ? sent.body["cached"] == true : sent.body["hit"] == true;
      EXPECT_FALSE(sent.state % 5 == 0 && hit) << "a failing state was never decided";
      if (hit || sent.decide) {
        EXPECT_EQ(sent.body["answers"]["queue"]["choice"], "s" + std::to_string(sent.state)) << sent.body;
      }
      if (hit) {
        ++hits;
        ++hits_of[sent.state];
      } else {
        ++misses;
        if (sent.decide) ++fresh_of[sent.state];
      }
    }
  }
  // Each state was decided once at most, however many asked at once.
  for (const auto& [state, fresh] : fresh_of) EXPECT_EQ(fresh, 1u) << "state " << state;
  EXPECT_EQ(figures["hits"], hits) << figures;
  EXPECT_EQ(figures["misses"], misses) << figures;
  EXPECT_EQ(figures["decisions"], fresh_of.size()) << figures;

  // The ledger's order: each state's put line comes before every hit line of
  // it, and it holds as many hit lines of it as hits were answered.
  std::map<std::string, int> state_of_fingerprint;
  std::map<int, std::size_t> put_at, hit_lines_of;
  const auto lines = ledger_lines(box);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = parse_json(lines[i]);
    ASSERT_TRUE(line) << lines[i];
    if ((*line)["t"] == "put") {
      const int state = std::stoi((*line)["r"]["state_preview"].get<std::string>().substr(5));
      state_of_fingerprint[(*line)["r"]["fingerprint"]] = state;
      put_at.emplace(state, i);
    } else if ((*line)["t"] == "hit") {
      const int state = state_of_fingerprint.at((*line)["fpr"]);
      EXPECT_GT(i, put_at.at(state));
      ++hit_lines_of[state];
    }
  }
  EXPECT_EQ(hit_lines_of, hits_of);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace orvex
