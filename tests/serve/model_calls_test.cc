// `orvex serve` in front of a model that takes its time: misses run side by
// side on threads of their own, a hit never waits for them, one call per
// decision at a time, a bound on the calls and on each call's time, and a
// stop that waits for the calls out. The model is a loopback fake whose
// answers are held back until the test lets them go, so nothing depends on
// how fast the machine is.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/fake_http.h"
#include "serve/held_model.h"
#include "serve/running_server.h"
#include "support/redis_server.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::FakeHttpServer;
using testkit::HeldModel;
using testkit::RunningServer;
using testkit::Sandbox;
using testkit::ScriptedReply;
using testkit::send_request;
using testkit::start_server;

// One text serves both ways of giving the schema: decision() puts it inside each request body, and
// tests that run a command write it, wrapped in an array, to orvex.schemas.json and name it by id.
// The two must stay the same text, because the first test stores a decision through the command
// and expects the server to find it for the inline form.
constexpr const char* kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";
// The first test compares replies with these answers although its Fixture passes no reply
// function, so what HeldModel answers by default has to agree with this text.
constexpr const char* kModelReply = R"({"answers":{"queue":{"choice":"tech","confidence":0.7}}})";

// The state is pasted in unquoted, so it must already be JSON text: decision(state_of(7)) ends in
// "state":{"n":7}}.
std::string decision(const std::string& state) {
  return std::string(R"({"schema":)") + kSchema + R"(,"state":)" + state + "}";
}
// The number is the identity of a decision in these tests: a different n is a different state and
// so a miss of its own, while the same n asks for the same decision again.
std::string state_of(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

// A missing reply or a body that does not parse becomes a JSON string holding what came, so client
// threads can store it like any other reply and a failed expectation can print it.
Json json_of(const httplib::Result& result) {
  if (!result) return Json("(no answer)");
  return parse_json(result->body).value_or(Json("(not JSON) " + result->body));
}

// Whether the process ends (and waits to be reaped) within the test's generous bound.
bool exits_by_itself(pid_t pid) {
  // 20000 rounds of at least 1 ms each give the process about 20 seconds or more before the answer
  // is false.
  for (int i = 0; i < 20000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold blanks or parentheses, so the
    // last ')' is the one that ends it. The state letter is two places on: in "4242 (orvex) Z 1"
    // the ')' is at 11 and the Z at 13.
    const std::size_t close = text.rfind(')');
    // Once the process has been reaped its stat file is gone, the text read is empty and no ')' is
    // found, which counts as ended just like the zombie state.
    if (close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A sandbox whose backend is the held model.
struct Fixture {
  // The environment is only filled in here; a server or command sees it when it is started, so a
  // test changes variables before the start. Tests declare their server after the fixture, so it
  // is destroyed before the model it talks to.
  explicit Fixture(std::function<ScriptedReply(int)> reply = nullptr) : model(std::move(reply)) {
    box.env["ORVEX_BACKEND"] = "local";
    box.env["ORVEX_LOCAL_URL"] = model.url();
  }
  HeldModel model;
  Sandbox box;
};

// Sends `bodies` to POST `path` at once, one client each; the replies in the same order.
std::vector<Json> send_together(const RunningServer& server, const std::string& path,
                                const std::vector<std::string>& bodies, std::vector<int>* statuses = nullptr) {
  // Both vectors get their full size before a thread starts. Each thread then writes only its own
  // element, which needs no lock and cannot move the storage under another thread.
  std::vector<Json> replies(bodies.size());
  std::vector<int> codes(bodies.size(), 0);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The index is copied because the loop goes on changing it. Everything else is taken by
    // reference, which holds because all the threads are joined before this function returns.
    clients.emplace_back([&, i] {
      auto client = server.client();
      const auto result = send_request(*client, "POST", path, bodies[i]);
      replies[i] = json_of(result);
      // Status 0 stands for a request that got no reply at all, so it cannot be mistaken for an
      // HTTP status.
      codes[i] = result ? result->status : 0;
    });
  }
  for (auto& client : clients) client.join();
  if (statuses) *statuses = codes;
  return replies;
}

TEST(ServeModelCalls, misses_run_side_by_side_while_hits_health_and_stats_are_answered) {
  Fixture f;
  // A decision already in the ledger, made with the mock backend.
  f.box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
  f.box.write("state.json", state_of(0));
  // The held model would block this command, as nobody has opened it yet. Using the mock also
  // keeps the preparation out of held.calls(), which is expected to be exactly kMisses at the end.
  f.box.env["ORVEX_BACKEND"] = "mock";
  ASSERT_EQ(f.box.run({"decide", "--schema", "support.route", "--state", "state.json"}).exit_code, 0);
  f.box.env["ORVEX_BACKEND"] = "local";
  RunningServer busy = start_server(f.box);
  HeldModel& held = f.model;

  constexpr int kMisses = 8;
  std::vector<std::string> bodies;
  for (int n = 1; n <= kMisses; ++n) bodies.push_back(decision(state_of(n)));
  std::vector<Json> replies;
  // send_together() returns only when every reply is in, and the model holds the replies back
  // until open(). It therefore needs a thread of its own while this one looks at the server.
  std::thread misses([&] { replies = send_together(busy, "/decide", bodies); });
  ASSERT_TRUE(held.wait_inside(kMisses)) << "the model was asked one call at a time";

  // Every miss is with the model; the cache still answers.
  auto client = busy.client();
  const Json hit = json_of(send_request(*client, "POST", "/recall", decision(state_of(0))));
  EXPECT_EQ(hit["hit"], true) << hit;
  const Json again = json_of(send_request(*client, "POST", "/decide", decision(state_of(0))));
  EXPECT_EQ(again["cached"], true) << again;
  EXPECT_EQ(json_of(send_request(*client, "GET", "/health"))["ok"], true);
  const Json during = json_of(send_request(*client, "GET", "/stats"));
  // The command's own miss is in the same ledger: 1 + 8 = 9 misses, while only the mock's decision
  // is stored so far.
  EXPECT_EQ(during["misses"], 1 + kMisses) << during;  // counted before the model was asked
  EXPECT_EQ(during["decisions"], 1) << during;

  held.open();
  misses.join();
  for (const Json& reply : replies) {
    EXPECT_EQ(reply["cached"], false) << reply;
    EXPECT_EQ(reply["source"], "local") << reply;
    EXPECT_EQ(reply["answers"], parse_json(kModelReply)->at("answers")) << reply;
  }
  const Json after = json_of(send_request(*client, "GET", "/stats"));
  EXPECT_EQ(after["decisions"], 1 + kMisses) << after;
  // The two hits are the /recall and the repeated /decide above; asking for health and stats adds
  // none.
  EXPECT_EQ(after["hits"], 2) << after;
  EXPECT_EQ(held.calls(), kMisses);
}

TEST(ServeModelCalls, identical_misses_make_one_call_and_the_rest_are_hits) {
  Fixture f;
  RunningServer server = start_server(f.box);
  constexpr int kClients = 12;
  std::vector<int> statuses;
  std::vector<Json> replies;
  std::thread clients([&] {
    replies = send_together(server, "/decide", std::vector<std::string>(kClients, decision(state_of(7))), &statuses);
  });
  // This shows only that the first request has reached the model. The other eleven may be waiting
  // for it or may not have arrived yet; either way they must end as hits, so the counts below do
  // not depend on timing.
  ASSERT_TRUE(f.model.wait_inside(1));
  f.model.open();
  clients.join();

  int fresh = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(statuses[i], 200) << replies[i];
    fresh += replies[i]["cached"] == false ? 1 : 0;
    EXPECT_EQ(replies[i]["answers"], replies[0]["answers"]);
    EXPECT_EQ(replies[i]["fingerprint"], replies[0]["fingerprint"]);
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(f.model.calls(), 1);
  const Json figures = json_of(send_request(*server.client(), "GET", "/stats"));
  EXPECT_EQ(figures["misses"], 1) << figures;
  // Twelve clients give 1 miss and 11 hits, so waiting for another request's call is counted as a
  // hit.
  EXPECT_EQ(figures["hits"], kClients - 1) << figures;
  // The log is read after the stop, when the server can no longer be adding lines to it.
  server.stop();
  // Every hit answered is a line of the log.
  const std::string log = f.box.read(f.box.data / "ledger.log");
  std::size_t hit_lines = 0;
  // Each search starts one character past the last match, so every hit record is counted once.
  for (std::size_t at = log.find(R"({"t":"hit")"); at != std::string::npos; at = log.find(R"({"t":"hit")", at + 1)) {
    ++hit_lines;
  }
  EXPECT_EQ(hit_lines, static_cast<std::size_t>(kClients - 1));
}

TEST(ServeModelCalls, a_failed_call_fails_its_starter_and_the_waiters_try_again) {
  // The first call fails; every later one answers.
  Fixture f([](int call) { return call == 0 ? ScriptedReply{500, R"({"error":"overloaded"})"} : ScriptedReply{200, kModelReply}; });
  RunningServer server = start_server(f.box);
  constexpr int kClients = 6;
  std::vector<int> statuses;
  std::vector<Json> replies;
  std::thread clients([&] {
    replies = send_together(server, "/decide", std::vector<std::string>(kClients, decision(state_of(3))), &statuses);
  });
  ASSERT_TRUE(f.model.wait_inside(1));
  f.model.open();
  clients.join();

  // With six clients, one gets the failure of call 0, one of the others starts call 1 and gets a
  // fresh answer, and the remaining four are served from that answer: 1 + 1 + 4.
  int failed = 0, fresh = 0, cached = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (statuses[i] == 502) {
      ++failed;
      // The model's 500 reaches the client as a 502, and its own status survives only in the error
      // text.
      EXPECT_TRUE(replies[i]["error"].get<std::string>().starts_with("local backend: HTTP 500")) << replies[i];
    } else {
      EXPECT_EQ(statuses[i], 200) << replies[i];
      (replies[i]["cached"] == true ? cached : fresh) += 1;
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(cached, kClients - 2);
  EXPECT_EQ(f.model.calls(), 2);
  const Json figures = json_of(send_request(*server.client(), "GET", "/stats"));
  // One miss is counted for each model call, the failed one included, but only the second call
  // leaves a decision behind.
  EXPECT_EQ(figures["misses"], 2) << figures;
  EXPECT_EQ(figures["hits"], kClients - 2) << figures;
  EXPECT_EQ(figures["decisions"], 1) << figures;
}

TEST(ServeModelCalls, no_more_calls_run_at_once_than_the_bound) {
  Fixture f;
  f.box.env["ORVEX_SERVE_BACKEND_CALLS"] = "2";
  RunningServer server = start_server(f.box);
  std::vector<std::string> bodies;
  for (int n = 0; n < 6; ++n) bodies.push_back(decision(state_of(n)));
  std::vector<int> statuses;
  std::thread clients([&] { send_together(server, "/decide", bodies, &statuses); });
  // Six different decisions are asked for, so only the bound can keep the other four from the
  // model at this point.
  ASSERT_TRUE(f.model.wait_inside(2));
  // A hit is answered while both places are taken.
  EXPECT_EQ(json_of(send_request(*server.client(), "GET", "/health"))["ok"], true);
  f.model.open();
  clients.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  EXPECT_EQ(f.model.calls(), 6);
  // wait_inside(2) has already shown two calls at once, so this check adds that there was no
  // third, even while places were being handed on after open().
  EXPECT_EQ(f.model.peak(), 2);
}

TEST(ServeModelCalls, a_bound_that_is_not_a_positive_integer_is_refused_at_start) {
  // The values cover zero, a negative number, a word, a fraction, a variable that is set but
  // empty, a leading blank and a number too large for a 64-bit integer.
  for (const std::string value : {"0", "-1", "abc", "1.5", "", " 4", "99999999999999999999999"}) {
    Sandbox box;
    box.env["ORVEX_SERVE_BACKEND_CALLS"] = value;
    // A server that accepted the value would go on serving, so the run gets a deadline instead of
    // hanging the test.
    box.deadline = std::chrono::seconds(20);
    const auto ran = box.run({"serve", "--port", "0"});
    EXPECT_EQ(ran.exit_code, 2) << "'" << value << "'";
    EXPECT_EQ(ran.err, "orvex: ORVEX_SERVE_BACKEND_CALLS must be a positive integer\n") << "'" << value << "'";
    EXPECT_EQ(ran.out, "");
  }
}

TEST(ServeModelCalls, a_call_past_the_time_out_answers_504_and_stores_nothing) {
  Fixture f;
  // The model is not opened anywhere in this test, so the time-out alone can end the call.
  f.box.env["ORVEX_BACKEND_TIMEOUT_S"] = "0.3";
  RunningServer server = start_server(f.box);
  auto client = server.client();
  const auto result = send_request(*client, "POST", "/decide", decision(state_of(1)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 504);
  EXPECT_EQ(json_of(result)["error"], "local backend: no answer within 0.3 s (ORVEX_BACKEND_TIMEOUT_S)");
  const Json figures = json_of(send_request(*client, "GET", "/stats"));
  // The miss stays counted although the call came to nothing, because it is counted before the
  // model is asked.
  EXPECT_EQ(figures["misses"], 1) << figures;
  EXPECT_EQ(figures["decisions"], 0) << figures;
}

TEST(ServeModelCalls, decide_ends_a_call_past_the_time_out_naming_the_backend_and_the_bound) {
  Fixture f;
  // The deadline is far above the 1 second bound set below, so it is the command's own time-out
  // that ends the run.
  f.box.deadline = std::chrono::seconds(30);
  f.box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
  f.box.write("state.json", state_of(1));
  f.box.env["ORVEX_BACKEND_TIMEOUT_S"] = "1";
  const auto ran = f.box.run({"decide", "--schema", "support.route", "--state", "state.json"});
  EXPECT_EQ(ran.exit_code, 2);
  EXPECT_EQ(ran.err, "orvex: local backend: no answer within 1 s (ORVEX_BACKEND_TIMEOUT_S)\n");
  EXPECT_EQ(ran.out, "");

  // Besides zero, a negative number, a word and an empty value, the list has one number below the
  // range (0.0001 against 0.001) and one above it (99999999999 against 31536000).
  for (const std::string value : {"0", "-2", "soon", "", "0.0001", "99999999999"}) {
    f.box.env["ORVEX_BACKEND_TIMEOUT_S"] = value;
    const auto refused = f.box.run({"decide", "--schema", "support.route", "--state", "state.json"});
    EXPECT_EQ(refused.exit_code, 2) << value;
    EXPECT_EQ(refused.err, "orvex: ORVEX_BACKEND_TIMEOUT_S must be a number of seconds from 0.001 to 31536000\n") << value;
    // The server checks the value at start as well, before any request could need it.
    const auto serve = f.box.run({"serve", "--port", "0"});
    EXPECT_EQ(serve.exit_code, 2) << value;
    EXPECT_EQ(serve.err, "orvex: ORVEX_BACKEND_TIMEOUT_S must be a number of seconds from 0.001 to 31536000\n") << value;
  }
  // Nothing was stored; only the misses were counted.
  f.box.env.erase("ORVEX_BACKEND_TIMEOUT_S");
  f.box.env["ORVEX_BACKEND"] = "mock";
  const auto recalled = f.box.run({"recall", "--schema", "support.route", "--state", "state.json"});
  // Exit code 3 is recall finding nothing; a decision that is found gives 0, as the SIGTERM test
  // below relies on.
  EXPECT_EQ(recalled.exit_code, 3);
}

TEST(ServeModelCalls, sigterm_waits_for_the_calls_out_and_keeps_their_decisions) {
  Fixture f;
  RunningServer server = start_server(f.box);
  constexpr int kMisses = 3;
  std::vector<std::string> bodies;
  for (int n = 0; n < kMisses; ++n) bodies.push_back(decision(state_of(n)));
  std::vector<int> statuses;
  std::thread clients([&] { send_together(server, "/decide", bodies, &statuses); });
  // All three calls must be with the model before the signal goes out, since a request that
  // arrived after the listener closed would be turned away and its status would not be 200.
  ASSERT_TRUE(f.model.wait_inside(kMisses));
  ASSERT_EQ(::kill(server.process->pid(), SIGTERM), 0);
  f.model.open();
  clients.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  // It ends by itself once the calls are back (a zombie until reaped).
  EXPECT_TRUE(exits_by_itself(server.process->pid()));
  const auto stopped = server.stop();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;

  f.box.env["ORVEX_BACKEND"] = "mock";
  // The server was given the schema inside each request, but recall names it by id and so needs it
  // in the schema file.
  f.box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
  for (int n = 0; n < kMisses; ++n) {
    f.box.write("state.json", state_of(n));
    const auto recalled = f.box.run({"recall", "--schema", "support.route", "--state", "state.json"});
    EXPECT_EQ(recalled.exit_code, 0) << n << ": " << recalled.out << recalled.err;
  }
}

TEST(ServeModelCalls, a_second_stop_signal_does_not_wait_for_a_model_that_never_answers) {
  Fixture f;
  RunningServer server = start_server(f.box);
  std::thread client([&] { send_request(*server.client(), "POST", "/decide", decision(state_of(1))); });
  ASSERT_TRUE(f.model.wait_inside(1));
  ASSERT_EQ(::kill(server.process->pid(), SIGTERM), 0);
  // The first stop closes the listener and waits for the call; the second
  // (sent by stop()) ends it.
  for (int i = 0; i < 2000; ++i) {
    // A new client each time forces a new connection; one kept alive could still be answered after
    // the listener had closed.
    httplib::Client probe("127.0.0.1", server.port);
    probe.set_connection_timeout(1);
    if (!probe.Get("/health")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto stopped = server.stop();
  // SIGTERM is 15 on Linux, so the expected code is 143, where a stop that waited for its calls
  // ends with 0.
  EXPECT_EQ(stopped.exit_code, 128 + SIGTERM) << stopped.err;
  // The server is gone by now, so opening the model only lets its held request finish and saves
  // nothing of the decision.
  f.model.open();
  client.join();
}

// How many times the tier was asked whether a claim still holds: a machine
// that found another's claim asks while it waits for that machine's answer.
int claim_checks(const testkit::RedisServer& redis) {
  const std::string stats = redis.command({"INFO", "commandstats"});
  const std::size_t at = stats.find("cmdstat_exists:calls=");
  // Redis lists a command here only after it has run, so a missing entry means 0. The searched
  // text is 21 characters long, which puts stoi on the first digit; it stops at the comma after
  // the number.
  return at == std::string::npos ? 0 : std::stoi(stats.substr(at + 21));
}

TEST(ServeModelCalls, two_servers_of_a_fleet_make_one_model_call_for_a_decision) {
  testkit::RedisServer redis;
  Fixture f;
  Sandbox other;
  // Both machines share the model and the Redis address, but each keeps its own sandbox and so its
  // own ledger.
  for (Sandbox* box : {&f.box, &other}) {
    box->env["ORVEX_BACKEND"] = "local";
    box->env["ORVEX_LOCAL_URL"] = f.model.url();
    box->env["ORVEX_SHARED"] = redis.address();
  }
  RunningServer first = start_server(f.box);
  RunningServer second = start_server(other);
  Json first_reply, second_reply;
  std::thread asking_first([&] {
    first_reply = json_of(send_request(*first.client(), "POST", "/decide", decision(state_of(5))));
  });
  // Once its call is with the model, the first server holds the claim. Starting the second request
  // only now settles which of the two makes the call.
  ASSERT_TRUE(f.model.wait_inside(1));
  // The second finds the first's claim and waits for its answer instead of asking.
  std::thread asking_second([&] {
    second_reply = json_of(send_request(*second.client(), "POST", "/decide", decision(state_of(5))));
  });
  // The model stays closed until the second server has been seen checking the claim. Without this
  // wait its request could arrive after the answer was shared, and the test would show a plain hit
  // instead of a wait.
  for (int i = 0; i < 20000 && claim_checks(redis) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(claim_checks(redis), 0);
  f.model.open();
  asking_first.join();
  asking_second.join();
  EXPECT_EQ(f.model.calls(), 1);
  EXPECT_EQ(first_reply["cached"], false) << first_reply;
  EXPECT_EQ(second_reply["cached"], true) << second_reply;
  EXPECT_EQ(second_reply["answers"], first_reply["answers"]);
  // Each ledger holds the decision; the claim is gone with the answer.
  EXPECT_EQ(json_of(send_request(*second.client(), "GET", "/stats"))["decisions"], 1);
  // A claim is a key named after the decision's fingerprint, and a count of 0 from EXISTS means it
  // is no longer there.
  EXPECT_EQ(redis.command({"EXISTS", "orvex:claim:" + first_reply["fingerprint"].get<std::string>()}), "(integer) 0");
}

TEST(ServeModelCalls, a_failed_call_gives_its_claim_up_and_the_other_machine_asks_at_once) {
  testkit::RedisServer redis;
  Fixture f([](int call) { return call == 0 ? ScriptedReply{500, "{}"} : ScriptedReply{200, kModelReply}; });
  Sandbox other;
  for (Sandbox* box : {&f.box, &other}) {
    box->env["ORVEX_BACKEND"] = "local";
    box->env["ORVEX_LOCAL_URL"] = f.model.url();
    box->env["ORVEX_SHARED"] = redis.address();
  }
  RunningServer first = start_server(f.box);
  RunningServer second = start_server(other);
  int first_status = 0;
  Json second_reply;
  std::thread asking_first([&] {
    const auto result = send_request(*first.client(), "POST", "/decide", decision(state_of(6)));
    first_status = result ? result->status : 0;
  });
  ASSERT_TRUE(f.model.wait_inside(1));
  std::thread asking_second([&] {
    second_reply = json_of(send_request(*second.client(), "POST", "/decide", decision(state_of(6))));
  });
  // As in the test above, this makes sure the second server is already waiting on the claim when
  // the first call fails.
  for (int i = 0; i < 20000 && claim_checks(redis) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.model.open();
  asking_first.join();
  asking_second.join();
  EXPECT_EQ(first_status, 502);
  // The second server finds no answer to take over, so it makes call 1 itself and its reply is
  // fresh; with the failed call 0 that makes two calls.
  EXPECT_EQ(second_reply["cached"], false) << second_reply;
  EXPECT_EQ(f.model.calls(), 2);
}

}  // namespace
}  // namespace orvex
