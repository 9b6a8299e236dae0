// GET /metrics of `orvex serve`: a scrape after a scripted run holds exactly
// the counts of that run, in text a strict reader of the Prometheus text
// format (0.0.4) takes; without ORVEX_SERVE_METRICS the route does not exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "fakes/fake_http.h"
#include "serve/metrics.h"
#include "store/ledger.h"
#include "serve/running_server.h"
#include "support/metrics_reader.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::RunningServer;
using testkit::Sandbox;
using testkit::send_request;
using testkit::start_server;
using testkit::read_scrape;
using testkit::Scrape;

// Checks the metrics text from the inside out: first the strict reader, label escaping, the
// histogram and the limit on schema labels on their own, then whole scrapes of a running server.
// The server tests send a known series of requests, fetch /metrics through scrape(), and look up
// single samples by their full name and labels in the Scrape that read_scrape returns. A Scrape
// with a non-empty error was not readable, so its figures mean nothing until that has been
// checked. The reader is tested first because the later figures rest on it.
TEST(MetricsFormat, the_reader_refuses_what_the_format_does_not_allow) {
  const std::string head = "# HELP m x\n# TYPE m counter\n";
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {head + "m 1\n", true},
      {head + "m{a=\"q\\\"\\\\\\n\"} 1\n", true},
      {head + "m 1", false},                      // no final line feed
      {head + "m{a=\"\\t\"} 1\n", false},         // an escape the format lacks
      {head + "m{a=\"x} 1\n", false},             // unterminated value
      {head + "m 1 1700000000\n", false},         // a timestamp
      {head + "m one\n", false},                  // not a number
      {head + "n 1\n", false},                    // outside the declared family
      {"# TYPE m counter\nm 1\n", false},         // no HELP
      {head + "m 1\nm 2\n", false},               // a sample twice
      {"# HELP h x\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 0\nh_count 1\n", false},
      {"# HELP h x\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 0\nh_count 1\n", false},
      {"# HELP h x\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 0\nh_count 2\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(read_scrape(c.text).error.empty(), c.valid) << c.text << read_scrape(c.text).error;
}

TEST(MetricsFormat, label_values_are_escaped_as_the_format_says) {
  // Only the quote, the backslash and the line feed are escaped; a tab goes through as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"support.route", "support.route"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"tab\tstays", "tab\tstays"},
  };
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(escape_label_value(raw), escaped) << raw;
}

TEST(MetricsFormat, histogram_counts_each_observation_in_its_first_fitting_bucket) {
  Histogram histogram;
  // 0.0 and 0.005 fall in the first bucket, 0.0051 just misses it and goes to the second, 10.0
  // meets the last bound, and 11.0 lands in the extra slot past the bounds. The slots hold
  // separate counts, unlike the rendered `le` buckets, which are cumulative.
  for (const double seconds : {0.0, 0.005, 0.0051, 10.0, 11.0}) histogram.observe(seconds);
  EXPECT_EQ(histogram.in_bucket[0], 2u);  // <= 0.005, the bound itself included
  EXPECT_EQ(histogram.in_bucket[1], 1u);
  EXPECT_EQ(histogram.in_bucket[kLatencyBuckets.size() - 1], 1u);  // <= 10
  EXPECT_EQ(histogram.in_bucket[kLatencyBuckets.size()], 1u);      // +Inf only
  EXPECT_EQ(histogram.count, 5u);
}

TEST(MetricsFormat, schema_ids_past_the_limit_are_counted_together) {
  Sandbox box;
  Ledger ledger = Ledger::open(box.data);
  ServeMetrics metrics;
  // Five more ids than the limit: the first kMaxSchemaLabels get a series each, and the last five
  // share one.
  for (std::size_t i = 0; i < kMaxSchemaLabels + 5; ++i) metrics.count_cache("s" + std::to_string(i), CacheResult::miss);
  metrics.count_cache("s0", CacheResult::hit);  // an id seen before the limit keeps its own series
  metrics.count_cache("late", CacheResult::hit);
  const Scrape scrape = read_scrape(metrics.render(ledger));
  ASSERT_EQ(scrape.error, "");
  std::size_t series = 0;
  for (const auto& [key, value] : scrape.samples) series += key.starts_with("orvex_cache_misses_total{");
  // One series for each id within the limit, plus the shared one.
  EXPECT_EQ(series, kMaxSchemaLabels + 1);
  EXPECT_EQ(scrape(R"(orvex_cache_hits_total{schema="s0"})"), 1);
  // The raw string needs the delimiter x, because the label itself contains a closing parenthesis
  // followed by a quote, which would end a plain one. The 5 are the ids past the limit; the single
  // hit below is from "late".
  EXPECT_EQ(scrape(R"x(orvex_cache_misses_total{schema="(other schemas)"})x"), 5);
  EXPECT_EQ(scrape(R"x(orvex_cache_hits_total{schema="(other schemas)"})x"), 1);
}

// ---------------------------------------------------------------------------

std::string decision(const std::string& schema_id, const std::string& state) {
  // Both arguments are pasted in unescaped: the id must need no JSON escaping, and the state must
  // be JSON already. A different id makes a different schema label with the same question.
  return R"({"schema":{"id":")" + schema_id +
         R"(","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}},"state":)" + state +
         "}";
}

// A local model server that answers every state but one holding "broken".
struct FakeModel {
  testkit::FakeHttpServer server;
  FakeModel() {
    server.reply_with("POST", "/v1/decide", [](const testkit::RecordedRequest& request) {
      // Searches the whole request body, so the word must not turn up in a schema or state that is
      // meant to succeed. The server passes this 500 on to its client as a 502.
      if (request.body.find("broken") != std::string::npos) return testkit::ScriptedReply{500, R"({"error":"down"})"};
      return testkit::ScriptedReply{200, R"({"answers":{"queue":{"choice":"billing","confidence":0.9}}})"};
    });
  }
};

Scrape scrape(httplib::Client& client, const httplib::Headers& headers = {}) {
  const auto result = client.Get("/metrics", headers);
  // A lost connection is reported through the error field, like unreadable text, so callers have
  // one thing to check.
  if (!result) return Scrape{{}, {}, "no answer"};
  EXPECT_EQ(result->status, 200) << result->body;
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return read_scrape(result->body);
}

TEST(ServeMetrics, a_scrape_after_a_scripted_run_holds_its_exact_counts) {
  Sandbox box;
  FakeModel model;
  // Set before start_server, as the route exists only in a server started with it.
  box.env["ORVEX_SERVE_METRICS"] = "1";
  box.env["ORVEX_BACKEND"] = "local";
  box.env["ORVEX_LOCAL_URL"] = model.server.url("/v1/decide");
  RunningServer server = start_server(box);
  auto client = server.client();

  // Nine requests, four of them to POST /decide. Each status is asserted on the way, so a wrong
  // count further down cannot come from a step that went differently.
  const struct {
    std::string method, target, body;
    int status;
  } run[] = {
      {"POST", "/decide", decision("a", R"({"n":1})"), 200},           // miss, backend asked
      {"POST", "/decide", decision("a", R"({"n":1})"), 200},           // hit
      {"POST", "/recall", decision("a", R"({"n":1})"), 200},           // hit
      {"POST", "/recall", decision("b", R"({"n":2})"), 200},           // miss
      {"POST", "/decide?x=1", decision("b", R"({"broken":1})"), 502},  // miss, backend fails
      {"POST", "/decide", "not json", 400},
      {"GET", "/stats", "", 200},
      {"GET", "/nowhere", "", 404},
      {"DELETE", "/metrics", "", 404},
  };
  for (const auto& step : run) {
    const auto result = send_request(*client, step.method, step.target, step.body);
    ASSERT_TRUE(result) << step.target;
    ASSERT_EQ(result->status, step.status) << step.method << " " << step.target << " " << result->body;
  }

  const Scrape first = scrape(*client);
  ASSERT_EQ(first.error, "");
  // The query string is not part of the route label, so `/decide?x=1` counts under POST /decide.
  // GET /nowhere and DELETE /metrics share "other". Schema b has two misses, the recall and the
  // failed decide; the body that is not JSON names no schema and counts for none. The backend was
  // called twice, once for a and once for the broken state, and only a's answer became a decision.
  const std::map<std::string, double> expected = {
      {R"(orvex_http_requests_total{route="POST /decide",status="200"})", 2},
      {R"(orvex_http_requests_total{route="POST /decide",status="502"})", 1},
      {R"(orvex_http_requests_total{route="POST /decide",status="400"})", 1},
      {R"(orvex_http_requests_total{route="POST /recall",status="200"})", 2},
      {R"(orvex_http_requests_total{route="GET /stats",status="200"})", 1},
      {R"(orvex_http_requests_total{route="other",status="404"})", 2},
      {R"(orvex_http_request_duration_seconds_count{route="POST /decide"})", 4},
      {R"(orvex_http_request_duration_seconds_bucket{route="POST /decide",le="+Inf"})", 4},
      {R"(orvex_http_request_duration_seconds_count{route="POST /recall"})", 2},
      {R"(orvex_http_request_duration_seconds_count{route="other"})", 2},
      {R"(orvex_cache_hits_total{schema="a"})", 2},
      {R"(orvex_cache_misses_total{schema="a"})", 1},
      {R"(orvex_cache_hits_total{schema="b"})", 0},
      {R"(orvex_cache_misses_total{schema="b"})", 2},
      {"orvex_backend_calls_total", 2},
      {"orvex_backend_errors_total", 1},
      {"orvex_backend_call_duration_seconds_count", 2},
      {"orvex_shared_hits_total", 0},
      {"orvex_shared_misses_total", 0},
      {"orvex_shared_faults_total", 0},
      {"orvex_ledger_decisions", 1},
      {"orvex_ledger_indexed", 1},
      {"orvex_ledger_rewrites_total", 0},
      {"orvex_ledger_rewrite_duration_seconds_count", 0},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(first(key), value) << key;
  // The size can be compared exactly because no request comes between the scrape and this look at
  // the file.
  EXPECT_EQ(first("orvex_ledger_size_bytes"), static_cast<double>(std::filesystem::file_size(box.data / "ledger.log")));
  // The families a scrape always declares, and no series beyond the run's.
  for (const std::string family :
       {"orvex_http_requests_total", "orvex_http_request_duration_seconds", "orvex_cache_hits_total",
        "orvex_cache_misses_total", "orvex_backend_calls_total", "orvex_backend_errors_total",
        "orvex_backend_call_duration_seconds", "orvex_shared_hits_total", "orvex_shared_misses_total",
        "orvex_shared_faults_total", "orvex_ledger_size_bytes", "orvex_ledger_decisions", "orvex_ledger_indexed",
        "orvex_ledger_index_builds_total", "orvex_ledger_rewrites_total", "orvex_ledger_rewrite_duration_seconds"}) {
    EXPECT_TRUE(first.types.contains(family)) << family;
  }
  std::size_t request_series = 0;
  for (const auto& [key, value] : first.samples) request_series += key.starts_with("orvex_http_requests_total{");
  // Three statuses of POST /decide, and one each for POST /recall, GET /stats and "other". The
  // scrape being answered is not among them.
  EXPECT_EQ(request_series, 6u);

  // The scrape itself is counted once it is answered, and counts nothing else.
  const Scrape second = scrape(*client);
  ASSERT_EQ(second.error, "");
  // The 1 is the first scrape; the second does not count itself in its own reply.
  EXPECT_EQ(second(R"(orvex_http_requests_total{route="GET /metrics",status="200"})"), 1);
  EXPECT_EQ(second("orvex_backend_calls_total"), 2);
}

// A line added to ledger.log other than through the index (a hand edit, a
// plain >>) makes the next request index the log afresh: counted once, and
// not again while the log changes only through the server.
TEST(ServeMetrics, index_builds_count_each_time_the_log_is_indexed_afresh) {
  Sandbox box;
  box.env["ORVEX_SERVE_METRICS"] = "1";
  box.env["ORVEX_BACKEND"] = "mock";
  RunningServer server = start_server(box);
  auto client = server.client();
  // ASSERT_TRUE returns from the lambda only, so the test goes on after a failed request.
  const auto ask = [&](const char* route) {
    const auto result = send_request(*client, "POST", route, decision("a", R"({"n":1})"));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
  };
  ask("/decide");
  // Taken after the first request, and used only as a base: the checks below ask how far the count
  // moves, not where it starts.
  const double before = scrape(*client)("orvex_ledger_index_builds_total");
  {
    // The block closes the stream, so the line is in the file before the next request.
    std::ofstream log(box.data / "ledger.log", std::ios::app);
    log << "{\"t\":\"miss\"}\n";
  }
  ask("/recall");
  EXPECT_EQ(scrape(*client)("orvex_ledger_index_builds_total"), before + 1);
  // Both are hits on the stored decision, and their own lines go through the server, so the count
  // stays where it was.
  ask("/recall");
  ask("/decide");
  EXPECT_EQ(scrape(*client)("orvex_ledger_index_builds_total"), before + 1);
}

TEST(ServeMetrics, without_the_variable_the_route_does_not_exist) {
  // The empty string leaves the variable unset; "0" and "yes" set it to something other than the
  // "1" that turns metrics on.
  for (const char* value : {"", "0", "yes"}) {
    Sandbox box;
    if (*value) box.env["ORVEX_SERVE_METRICS"] = value;
    RunningServer server = start_server(box);
    auto client = server.client();
    const auto metrics = client->Get("/metrics");
    const auto unknown = client->Get("/nowhere");
    ASSERT_TRUE(metrics && unknown);
    EXPECT_EQ(metrics->status, 404) << value;
    EXPECT_EQ(metrics->body, R"({"error":"not found"})");
    // Compared with the reply for a path that surely has no route, so a client cannot tell from
    // the headers that /metrics could be switched on.
    EXPECT_EQ(metrics->headers, unknown->headers);
  }
}

TEST(ServeMetrics, the_scrape_is_behind_the_token_and_the_site_rules) {
  Sandbox box;
  box.env["ORVEX_SERVE_METRICS"] = "1";
  box.env["ORVEX_SERVE_TOKEN"] = "tok";
  RunningServer server = start_server(box);
  auto client = server.client();
  // The third case has the right token and is still refused for its foreign Origin, so the two
  // checks are separate: 401 is for the token, 403 for the site.
  const struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer nope"}}, 401},
      {{{"Authorization", "Bearer tok"}, {"Origin", "https://elsewhere.example"}}, 403},
      {{{"Authorization", "Bearer tok"}}, 200},
  };
  for (const auto& c : cases) {
    const auto result = client->Get("/metrics", c.headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << result->body;
    if (c.status != 200) {
      EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    }
  }
  // Refused scrapes are requests like any other.
  const Scrape figures = scrape(*client, {{"Authorization", "Bearer tok"}});
  ASSERT_EQ(figures.error, "");
  EXPECT_EQ(figures(R"(orvex_http_requests_total{route="GET /metrics",status="401"})"), 2);
  EXPECT_EQ(figures(R"(orvex_http_requests_total{route="GET /metrics",status="403"})"), 1);
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// The banner keeps its lines as they are; a route only the metrics setting adds gets a line after them.
TEST(ServeMetrics, the_banner_names_the_route_only_when_it_answers) {
  const std::string routes =
      "  POST /decide  { schema, state }   -> { answers, cached }   (caches on a miss)\n"
      "  POST /recall  { schema, state }   -> { hit, answers }      (never calls a backend)\n"
      "  GET  /stats   \u00b7   GET /health\n";
  for (const bool on : {true, false}) {
    Sandbox box;
    if (on) box.env["ORVEX_SERVE_METRICS"] = "1";
    // The port is picked beforehand, as the banner prints it and the expected text has to contain
    // it.
    const int port = testkit::free_port();
    // 6 or 5 is the length of the banner: two lines in `head`, three in `routes`, and one more
    // with metrics on.
    RunningServer server = testkit::start_server_with(box, {"--port", std::to_string(port)}, port, on ? 6 : 5);
    const auto stopped = server.stop();
    const std::string head = "orvex serving on http://127.0.0.1:" + std::to_string(port) +
                             "\n  backend: mock   \u00b7   auth: open (localhost)\n";
    // The whole output is compared, so any additional line, or a change to the older ones, fails
    // as well.
    EXPECT_EQ(stopped.out, head + routes + (on ? "  GET  /metrics   (Prometheus text format)\n" : "")) << on;
  }
}

}  // namespace
}  // namespace orvex
