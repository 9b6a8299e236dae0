// What a request may ask of the server's cache beyond schema and state: POST
// /forget, freshness (max_age, Cache-Control: max-age), refresh and no-store
// (members and headers), only-if-cached; and a forget from the command line
// racing a server that keeps answering the same decision.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_http.h"
#include "serve/held_model.h"
#include "serve/running_server.h"
#include "store/ledger.h"
#include "store/record.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::RunningServer;
using testkit::Sandbox;
using testkit::send_request;
using testkit::start_server;

// Drives a running server over HTTP and checks how freshness limits, refresh, no-store and
// forgetting change what it answers from its ledger. Most tests begin with a Served, which has one
// decision stored; body() then builds a request about that decision, post sends it, and json_of
// turns the reply into JSON to compare. Tests that need a token or a model server of their own set
// up the Sandbox by hand, because its environment has to be filled in before start_server. To make
// a stored decision old, tests rewrite the ledger in the data directory behind the running server.
constexpr const char* kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";

// `extra` is pasted in raw after the state, so it has to start with a comma: `,"max_age":"1h"`
// ends up as the last member of the object. The default state is the one Served decides on, so a
// plain body() asks about the stored decision.
std::string body(const std::string& extra = "", const std::string& state = R"({"subject":"refund please"})") {
  return std::string(R"({"schema":)") + kSchema + R"(,"state":)" + state + extra + "}";
}

// A missing or unreadable answer becomes a JSON string holding the reason, so a comparison with an
// expected object fails and prints that text.
Json json_of(const httplib::Result& result) {
  if (!result) return Json("(no answer)");
  return parse_json(result->body).value_or(Json("(not JSON) " + result->body));
}

// A server with one decision made through it, and that decision's fingerprint.
struct Served {
  // Members are destroyed in reverse order: the client goes first, then the server, and last the
  // sandbox whose data directory the server uses.
  Sandbox box;
  RunningServer server;
  std::unique_ptr<httplib::Client> client;
  std::string fingerprint;
  // The order matters: the schema file is in place before the server starts, and post needs the
  // client. The fingerprint stays empty if the decide reply carries none.
  Served() {
    box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
    server = start_server(box);
    client = server.client();
    fingerprint = json_of(post("/decide", body())).value("fingerprint", "");
  }
  httplib::Result post(const std::string& path, const std::string& text, const httplib::Headers& headers = {}) {
    return send_request(*client, "POST", path, text, headers);
  }
  // Stores the decision again as one made long ago (the server catches up with the file).
  void age() {
    // Opens the same data directory as the running server, and lets go of it on return, before the
    // next request is sent.
    Ledger ledger = Ledger::open(box.data);
    // The lookup is dereferenced unchecked, so the decision must still be stored; age() cannot
    // follow a forget.
    DecisionRecord record = *ledger.lookup(fingerprint);
    // Old enough to fail a limit of an hour, yet inside one of 36500 days, which is about a
    // hundred years.
    record.created_at = "2001-01-01T00:00:00.000Z";
    ledger.put(record);
  }
};

TEST(ServeForget, forgets_by_state_or_fingerprint_and_says_how_many) {
  Served s;
  // The same body is forgotten twice: the first call removes the one decision, and the second
  // finds nothing, which is still a normal answer with a count of 0.
  EXPECT_EQ(json_of(s.post("/forget", body())), Json::parse(R"({"forgot":1})"));
  EXPECT_EQ(json_of(s.post("/recall", body()))["hit"], false);
  EXPECT_EQ(json_of(s.post("/forget", body())), Json::parse(R"({"forgot":0})"));

  // Decides the same request again, since the forget above removed it. Schema and state are
  // unchanged, so the fingerprint taken in the constructor names the new decision too.
  json_of(s.post("/decide", body()));
  const auto by_fingerprint = s.post("/forget", R"({"fingerprint":")" + s.fingerprint + R"("})");
  ASSERT_TRUE(by_fingerprint);
  EXPECT_EQ(by_fingerprint->status, 200);
  EXPECT_EQ(json_of(by_fingerprint), Json::parse(R"({"forgot":1})"));
  EXPECT_EQ(json_of(s.post("/recall", body()))["hit"], false);
  // Also for every other reader of the data directory.
  EXPECT_EQ(s.box.run({"recall", "--schema", "support.route", "--state", "-"}, R"({"subject":"refund please"})")
                .exit_code,
            3);
}

TEST(ServeForget, bad_requests_answer_400_and_forget_nothing) {
  Served s;
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string required = "`fingerprint`, or `schema` and `state`, is required";
  // Each body gets past the checks before the one it aims at. The 64 capital As have the right
  // length and fail only on letter case; `{"schema":5,"state":1}` has both required members and
  // fails only on the schema's type.
  const std::vector<Case> cases = {
      {"not json", "invalid JSON body"},
      {"[]", required},
      {"{}", required},
      {std::string(R"({"schema":)") + kSchema + "}", required},
      {R"({"fingerprint":"abc"})", "`fingerprint` must be 64 lower-case hexadecimal digits"},
      {R"({"fingerprint":5})", "`fingerprint` must be 64 lower-case hexadecimal digits"},
      {R"({"fingerprint":")" + std::string(64, 'A') + R"("})", "`fingerprint` must be 64 lower-case hexadecimal digits"},
      {R"({"schema":5,"state":1})", "`schema` (an inline schema object, or a registered schema id) is required"},
  };
  for (const Case& c : cases) {
    const auto result = s.post("/forget", c.body);
    ASSERT_TRUE(result) << c.body;
    EXPECT_EQ(result->status, 400) << c.body;
    EXPECT_EQ(json_of(result), Json({{"error", c.error}})) << c.body;
  }
  // The decision made by Served outlives all eight refused requests.
  EXPECT_EQ(json_of(s.post("/recall", body()))["hit"], true);
}

TEST(ServeForget, needs_the_token_like_every_route) {
  Sandbox box;
  box.env["ORVEX_SERVE_TOKEN"] = "s3cret";
  RunningServer server = start_server(box);
  auto client = server.client();
  // No decision is made in this test, so the 200 further down shows that the token was accepted,
  // not that something was forgotten.
  const auto refused = send_request(*client, "POST", "/forget", body());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  const auto allowed = send_request(*client, "POST", "/forget", body(), {{"Authorization", "Bearer s3cret"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
}

// The command runs while the server answers the decision again and again:
// once it has returned, the server never answers it.
TEST(ServeForget, a_forget_racing_a_server_that_keeps_hitting_the_decision) {
  Served s;
  // The hitter thread and the test share these four: the test sets the two flags, and the hitter
  // advances the two counters.
  std::atomic<bool> forgotten{false}, stop{false};
  std::atomic<int> answered_after{0}, asked{0};
  std::thread hitter([&] {
    auto client = s.server.client();
    while (!stop) {
      // Read before the request goes out, so only recalls begun after the command returned are
      // judged. A recall already under way when the flag turns may rightly still be a hit.
      const bool after = forgotten;
      const Json reply = json_of(send_request(*client, "POST", "/recall", body()));
      ++asked;
      if (after && reply.value("hit", false)) ++answered_after;
    }
  });
  while (asked < 20) std::this_thread::yield();
  // At least 20 recalls have been answered by now, so the command meets a server already busy with
  // this decision.
  const auto result = s.box.run({"forget", "--fingerprint", s.fingerprint});
  forgotten = true;
  while (asked < 60) std::this_thread::yield();
  stop = true;
  // Joined before answered_after is read, so no recall is still being counted, and before the
  // objects the thread refers to go away.
  hitter.join();
  EXPECT_EQ(result.out, "forgot 1 decision(s)\n") << result.err;
  EXPECT_EQ(answered_after, 0);
  EXPECT_EQ(json_of(s.post("/recall", body()))["hit"], false);
}

TEST(ServeCacheControl, an_answer_older_than_the_limit_is_a_miss) {
  struct Case {
    const char* name;
    std::string extra;
    httplib::Headers headers;
    bool hit;
  };
  // The decision dates from 2001 in each case. 3600 and "1h" are the same limit, once as a number
  // of seconds and once with a unit. In the last case the member alone would allow a hit, but the
  // header's 60 seconds is the smaller limit and makes it a miss.
  const std::vector<Case> cases = {
      {"no limit", "", {}, true},
      {"member", R"(,"max_age":"1h")", {}, false},
      {"member in seconds", R"(,"max_age":3600)", {}, false},
      {"member wide enough", R"(,"max_age":"36500d")", {}, true},
      {"header", "", {{"Cache-Control", "max-age=3600"}}, false},
      {"header among others", "", {{"Cache-Control", "no-transform, MAX-AGE = 3600"}}, false},
      {"the smaller wins", R"(,"max_age":"36500d")", {{"Cache-Control", "max-age=60"}}, false},
  };
  for (const Case& c : cases) {
    Served s;
    s.age();
    const Json reply = json_of(s.post("/recall", body(c.extra), c.headers));
    // The default is the opposite of what is expected, so a reply without a `hit` member fails
    // whichever way the case goes.
    EXPECT_EQ(reply.value("hit", !c.hit), c.hit) << c.name << ": " << reply.dump();
    if (!c.hit) {
      // The whole reply is compared: a stale miss names the fingerprint and says `stale`, but
      // carries no old answers.
      EXPECT_EQ(reply, Json({{"fingerprint", s.fingerprint}, {"hit", false}, {"stale", true}})) << c.name;
    }
  }
}

TEST(ServeCacheControl, a_stale_decide_asks_anew_and_replaces_it) {
  Served s;
  s.age();
  // The 2001 decision is over the limit, so the backend is asked. The second request has the same
  // limit and is a hit, which it can be only if the new decision was stored with a new time.
  EXPECT_EQ(json_of(s.post("/decide", body(R"(,"max_age":"1h")")))["cached"], false);
  EXPECT_EQ(json_of(s.post("/decide", body(R"(,"max_age":"1h")")))["cached"], true);
}

TEST(ServeCacheControl, refresh_no_store_and_only_if_cached) {
  Served s;
  // The decision is already stored, so `cached` false shows that the member, and on the next line
  // the header, passed over a usable hit.
  EXPECT_EQ(json_of(s.post("/decide", body(R"(,"refresh":true)")))["cached"], false);
  EXPECT_EQ(json_of(s.post("/decide", body(), {{"Cache-Control", "no-cache"}}))["cached"], false);
  EXPECT_EQ(json_of(s.post("/decide", body()))["cached"], true);

  const std::string other = R"({"subject":"other"})";
  // This state was never decided. If the first no-store request had kept its answer, the second
  // could have been served from it; the recall then shows that neither was stored.
  EXPECT_EQ(json_of(s.post("/decide", body(R"(,"no_store":true)", other)))["cached"], false);
  EXPECT_EQ(json_of(s.post("/decide", body("", other), {{"Cache-Control", "no-store"}}))["cached"], false);
  EXPECT_EQ(json_of(s.post("/recall", body("", other)))["hit"], false);

  // only-if-cached: a decide that never asks the backend.
  const Json miss = json_of(s.post("/decide", body("", R"({"subject":"third"})"), {{"Cache-Control", "only-if-cached"}}));
  // With only-if-cached the reply has the form of a recall, with `hit` rather than `cached`, and a
  // miss has no answers.
  EXPECT_EQ(miss["hit"], false);
  EXPECT_FALSE(miss.contains("answers"));
  EXPECT_EQ(json_of(s.post("/decide", body(), {{"Cache-Control", "only-if-cached"}}))["hit"], true);
  EXPECT_EQ(json_of(s.post("/recall", body("", R"({"subject":"third"})")))["hit"], false);
}

TEST(ServeCacheControl, bad_limits_and_flags_answer_400_naming_where_they_came_from) {
  Served s;
  struct Case {
    std::string body;
    httplib::Headers headers;
    std::string error_start;
  };
  // The bad limit sits inside the schema here, so the error names the schema as id@version instead
  // of a request member or header.
  const std::string inline_bad =
      R"({"schema":{"id":"b","version":2,"max_age":"soon","questions":{"q":{}}},"state":1})";
  // The start of each error tells the source: a member in backquotes, the Cache-Control header, or
  // the schema. A unit as in 15m is refused in the header, which takes plain seconds, though
  // members accept "1h".
  const std::vector<Case> cases = {
      {body(R"(,"max_age":"soon")"), {}, "`max_age`: \"soon\" is not a freshness limit"},
      {body(R"(,"max_age":-1)"), {}, "`max_age`: -1 is not a freshness limit"},
      {body(R"(,"refresh":"yes")"), {}, "`refresh` must be true or false"},
      {body(R"(,"no_store":1)"), {}, "`no_store` must be true or false"},
      {body(), {{"Cache-Control", "max-age=15m"}}, "Cache-Control: \"max-age=15m\" is not max-age=<seconds>"},
      {body(), {{"Cache-Control", "max-age"}}, "Cache-Control: \"max-age\" is not max-age=<seconds>"},
      {inline_bad, {}, "schema b@2: max_age \"soon\" is not a freshness limit"},
  };
  for (const std::string path : {"/decide", "/recall"}) {
    for (const Case& c : cases) {
      const auto result = s.post(path, c.body, c.headers);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 400) << path << " " << c.body;
      // Only the start is compared, so the wording after it may change. A reply without `error`
      // gives an empty string and fails.
      EXPECT_TRUE(json_of(result).value("error", "").starts_with(c.error_start)) << result->body;
    }
  }
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// The model routes take Cache-Control from the header only (the body is the
// model's): max-age and no-cache ask the model anew and replace the answer.
TEST(ServeCacheControl, model_route_takes_max_age_and_no_cache_from_the_header) {
  testkit::FakeHttpServer model;
  model.reply("POST", "/v1/decide", {200, R"({"answers":{"queue":{"choice":"tech","confidence":0.7}}})"});
  Sandbox box;
  box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
  box.env["ORVEX_BACKEND"] = "local";
  box.env["ORVEX_LOCAL_URL"] = model.url("/v1/decide");
  RunningServer server = start_server(box);
  auto client = server.client();
  const std::string request =
      R"({"questions":{"queue":{"type":"choice","options":["billing","tech"]}},"state":{"subject":"refund"}})";
  // Joins the cache header and the status, so one comparison covers both, as in "miss 200".
  const auto cache_of = [&](const httplib::Headers& headers) {
    const auto result = send_request(*client, "POST", "/v1/decide", request, headers);
    return result ? result->get_header_value("X-Orvex-Cache") + " " + std::to_string(result->status) : "(none)";
  };
  EXPECT_EQ(cache_of({}), "miss 200");
  EXPECT_EQ(cache_of({}), "hit 200");
  EXPECT_EQ(cache_of({{"Cache-Control", "no-cache"}}), "miss 200");
  EXPECT_EQ(cache_of({{"Cache-Control", "max-age=3600"}}), "hit 200");
  {
    // The inner block closes this ledger before the server is asked again. Every record is aged,
    // as the test has no fingerprint to look one up by.
    Ledger ledger = Ledger::open(box.data);
    for (auto [fingerprint, record] : ledger.records()) {
      record.created_at = "2001-01-01T00:00:00.000Z";
      ledger.put(record);
    }
  }
  EXPECT_EQ(cache_of({{"Cache-Control", "max-age=3600"}}), "miss 200");
  EXPECT_EQ(cache_of({{"Cache-Control", "max-age=3600"}}), "hit 200");
  EXPECT_EQ(cache_of({{"Cache-Control", "max-age=soon"}}), "bypass 400");
  // Three calls: the first miss, the no-cache request and the first request after ageing. The hits
  // and the refused max-age=soon never reach the model.
  EXPECT_EQ(model.requests().size(), 3u);
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// A refresh asks the model on a call thread: while that call is held inside
// the model, a recall hit for another decision is answered.
TEST(ServeCacheControl, a_refresh_waiting_on_the_model_holds_no_hit_behind_it) {
  // Without a reply function the model gives its stock answer. Only requests whose body contains
  // "held" wait at the gate, so the first decide below passes straight through.
  testkit::HeldModel model(nullptr, [](const testkit::RecordedRequest& request) {
    return request.body.find("held") != std::string::npos;
  });
  Sandbox box;
  box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
  box.env["ORVEX_BACKEND"] = "local";
  box.env["ORVEX_LOCAL_URL"] = model.url();
  RunningServer server = start_server(box);
  auto client = server.client();
  const std::string held_state = R"({"subject":"held"})";
  EXPECT_EQ(json_of(send_request(*client, "POST", "/decide", body())).value("cached", true), false);
  std::thread refresh([&] {
    // The thread has its own client, since the test uses the other one while this request is
    // waiting.
    auto own = server.client();
    const Json reply = json_of(send_request(*own, "POST", "/decide", body(R"(,"refresh":true)", held_state)));
    EXPECT_EQ(reply.value("cached", true), false) << reply.dump();
  });
  // Returns once the refresh is inside the model, so the recall below is sent while that call is
  // certainly in flight.
  ASSERT_TRUE(model.wait_inside(1));
  EXPECT_EQ(json_of(send_request(*client, "POST", "/recall", body()))["hit"], true);
  // The gate has to open before the join, or the join would wait for a reply that is itself
  // waiting for the gate.
  model.open();
  refresh.join();
}

}  // namespace
}  // namespace orvex
