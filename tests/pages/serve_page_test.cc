// serve's status page in headless Chromium: it loads with no error and no
// request off this machine, shows what /stats and /stats/history say (the
// charts' points included), refreshes itself, asks for the token once and
// keeps it in the tab, says so when a token is wrong, and a page of another
// site cannot read what it shows.
#include <gtest/gtest.h>

#include "browser_fixture.h"
#include "fakes/fake_http.h"
#include "serve/running_server.h"
#include "store/record.h"

namespace orvex {
namespace {

using testkit::RunningServer;
using testkit::Sandbox;

constexpr const char* kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","technical"]}}})";
constexpr const char* kOtherSchema = R"({"id":"lead.score","version":1,"questions":{"hot":{"type":"boolean"}}})";
constexpr const char* kInvoiceSchema =
    R"({"id":"invoice.triage","version":1,"questions":{"urgent":{"type":"boolean"}}})";

Json get_json(const RunningServer& server, const std::string& path, const std::string& token = "") {
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  auto reply = server.client()->Get(path, headers);
  if (!reply || reply->status != 200) return Json();
  return parse_json(reply->body).value_or(Json());
}

void post(const RunningServer& server, const std::string& path, const std::string& schema, const std::string& state,
          const std::string& token = "") {
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  auto reply = server.client()->Post(path, headers,
                                     std::string(R"({"schema":)") + schema + R"(,"state":)" + state + "}",
                                     "application/json");
  ASSERT_TRUE(reply && reply->status == 200) << path;
}

// Decisions, hits and misses on two schemas: what a day of an application looks like.
void scripted_run(const RunningServer& server, const std::string& token = "") {
  for (const char* state : {"1", "2", "3", "1", "2", "1", "4", "1", "5", "2", "1"}) {
    post(server, "/decide", kSchema, std::string(R"({"ticket":)") + state + "}", token);
  }
  for (const char* state : {"1", "2", "1", "1"}) post(server, "/decide", kOtherSchema, state, token);
  post(server, "/recall", kSchema, R"({"ticket":99})", token);
}

// A server that shows its page and asks for `token`, after a scripted run.
RunningServer start_with_token(Sandbox& box, const std::string& token) {
  box.env["ORVEX_SERVE_UI"] = "1";
  box.env["ORVEX_SERVE_TOKEN"] = token;
  RunningServer server = testkit::start_server(box);
  scripted_run(server, token);
  return server;
}

class ServePage : public testkit::BrowserTest {
 protected:
  Json number_of(const std::string& id) {
    return eval("Number(document.getElementById('" + id + "').dataset.value)");
  }
  Json text_of(const std::string& id) { return eval("document.getElementById('" + id + "').textContent"); }
  bool shown(const std::string& id) {
    return eval("!document.getElementById('" + id + "').hidden").get<bool>();
  }
};

TEST_F(ServePage, shows_the_figures_of_stats_and_the_points_of_history_and_keeps_them_fresh) {
  Sandbox box;
  box.env["ORVEX_SERVE_UI"] = "1";
  box.env["ORVEX_SERVE_METRICS"] = "1";
  box.env["ORVEX_COST_PER_HIT_USD"] = "0.01";
  RunningServer server = testkit::start_server(box);
  scripted_run(server);
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port) + "/";
  ASSERT_TRUE(browser->open(page, "document.body.dataset.loaded >= 1"));
  const Json stats = get_json(server, "/stats");
  const Json history = get_json(server, "/stats/history");
  expect_clean_load("the status page");

  for (const auto& [id, member] : std::vector<std::pair<std::string, std::string>>{
           {"decisions", "decisions"}, {"hits", "hits"}, {"misses", "misses"},
           {"hit-rate", "hit_rate"}, {"saved", "est_saved_usd"}}) {
    EXPECT_DOUBLE_EQ(number_of(id).get<double>(), stats[member].get<double>()) << id;
  }
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f%%", stats["hit_rate"].get<double>() * 100);
  EXPECT_EQ(text_of("hit-rate"), rate);
  char saved[32];
  std::snprintf(saved, sizeof saved, "$%.4f", stats["est_saved_usd"].get<double>());
  EXPECT_EQ(text_of("saved"), saved);

  // The charts' points, by hour and then by day.
  for (const std::string period : {"hourly", "daily"}) {
    if (period == "daily") eval("document.getElementById('view-daily').click()");
    Json hits = Json::array(), misses = Json::array(), dollars = Json::array();
    for (const Json& point : history[period]) {
      hits.push_back(point["hits"]);
      misses.push_back(point["misses"]);
      dollars.push_back(point["saved_usd"]);
    }
    EXPECT_EQ(eval("Chart.getChart('traffic-chart').data.datasets[0].data"), hits) << period;
    EXPECT_EQ(eval("Chart.getChart('traffic-chart').data.datasets[1].data"), misses) << period;
    EXPECT_EQ(eval("Chart.getChart('saved-chart').data.datasets[0].data"), dollars) << period;
    EXPECT_EQ(eval("Chart.getChart('traffic-chart').data.labels.length"), history[period].size()) << period;
  }
  eval("document.getElementById('view-hourly').click()");

  // The top schemas, as the history ranks them.
  Json rows = eval("[...document.querySelectorAll('#schema-rows tr')].map(r => [r.dataset.schema, "
                   "Number(r.children[1].textContent.replace(/,/g, '')), "
                   "Number(r.children[2].textContent.replace(/,/g, ''))])");
  Json expected_rows = Json::array();
  for (const Json& schema : history["schemas"]) {
    expected_rows.push_back(Json::array({schema["schema_id"], schema["hits"], schema["decisions"]}));
  }
  EXPECT_EQ(rows, expected_rows);
  ASSERT_EQ(history["schemas"].size(), 2u);
  EXPECT_EQ(history["schemas"][0]["schema_id"], "support.route");

  // The backend's figures, which the server counts with ORVEX_SERVE_METRICS=1.
  EXPECT_TRUE(shown("calls"));
  EXPECT_EQ(number_of("backend-calls"), history["backend"]["calls"]);
  EXPECT_EQ(number_of("backend-errors"), history["backend"]["errors"]);

  // A decision made meanwhile shows on the next refresh, without a reload.
  const int loads = std::stoi(eval("document.body.dataset.loaded").get<std::string>());
  post(server, "/decide", kSchema, R"({"ticket":"new"})");
  wait_for("document.body.dataset.loaded > " + std::to_string(loads) +
           " && document.getElementById('decisions').dataset.value == '" +
           std::to_string(stats["decisions"].get<int>() + 1) + "'");
  EXPECT_EQ(eval("performance.getEntriesByType('navigation').length"), 1) << "no reload";
  expect_clean_load("after refreshing");
}

TEST_F(ServePage, without_the_server_figures_it_says_where_they_come_from) {
  Sandbox box;
  box.env["ORVEX_SERVE_UI"] = "1";
  RunningServer server = testkit::start_server(box);
  ASSERT_TRUE(browser->open("http://127.0.0.1:" + std::to_string(server.port) + "/", "document.body.dataset.loaded >= 1"));
  expect_clean_load("an empty ledger");
  EXPECT_FALSE(shown("calls"));
  EXPECT_TRUE(shown("no-calls"));
  EXPECT_TRUE(shown("no-schemas"));
  EXPECT_EQ(number_of("decisions"), 0);
  EXPECT_EQ(text_of("hit-rate"), "0.0%");
}

TEST_F(ServePage, asks_for_the_token_once_keeps_it_in_the_tab_and_says_when_it_is_wrong) {
  const std::string token = "s3cret-token";
  Sandbox box;
  RunningServer server = start_with_token(box, token);
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port) + "/";
  ASSERT_TRUE(browser->open(page, "!document.getElementById('token').hidden"));
  EXPECT_FALSE(shown("figures"));
  EXPECT_FALSE(shown("token-message")) << "no complaint before a token was entered";

  const auto enter = [&](const std::string& value) {
    eval("document.getElementById('token-input').value = '" + value +
         "'; document.getElementById('token-form').requestSubmit()");
  };
  enter("not-the-token");
  wait_for("!document.getElementById('token-message').hidden");
  EXPECT_NE(text_of("token-message").get<std::string>().find("not accepted"), std::string::npos);
  EXPECT_FALSE(shown("figures"));
  EXPECT_TRUE(shown("token"));

  enter(token);
  wait_for("!document.getElementById('figures').hidden");
  const Json stats = get_json(server, "/stats", token);
  EXPECT_EQ(number_of("decisions"), stats["decisions"]);
  EXPECT_EQ(number_of("hits"), stats["hits"]);
  EXPECT_EQ(eval("sessionStorage.getItem('orvex.serve.token')"), token);
  EXPECT_EQ(eval("document.getElementById('token-input').value"), "");

  // A reload in the same tab asks for nothing.
  browser->forget_events();
  ASSERT_TRUE(browser->open(page, "document.body.dataset.loaded >= 1 && !document.getElementById('figures').hidden"));
  expect_clean_load("a reload with the token kept");
  for (const std::string& request : browser->requests()) {
    EXPECT_EQ(request.find(token), std::string::npos) << "the token is never in a URL: " << request;
  }
  EXPECT_EQ(eval("location.href"), page);
}

// A page of another site calls the server as a script would, with and
// without the token, and writes what it could read into #result.
std::string foreign_page(int port, const std::string& token) {
  return R"(<!doctype html><html><body><pre id="result">running</pre><script>
async function read(path, headers) {
  try {
    const reply = await fetch("http://127.0.0.1:)" + std::to_string(port) + R"(" + path, {headers});
    const text = await reply.text();
    return reply.status + (text.includes("hourly") || text.includes("decisions") || text.includes("orvex") ? " read" : "");
  } catch (e) {
    return "blocked";
  }
}
(async () => {
  const token = {Authorization: "Bearer )" + token + R"("};
  const cells = [];
  for (const path of ["/", "/ui/page.js", "/stats", "/stats/history"]) {
    cells.push(path + " " + await read(path, {}) + " " + await read(path, token));
  }
  document.getElementById("result").textContent = cells.join("; ");
})();
</script></body></html>)";
}

TEST_F(ServePage, a_page_of_another_site_cannot_read_it) {
  const std::string token = "s3cret-token";
  Sandbox box;
  RunningServer server = start_with_token(box, token);
  testkit::FakeHttpServer site;
  site.reply("GET", "/foreign.html", {200, foreign_page(server.port, token), "text/html"});
  start_browser({"--host-resolver-rules=MAP foreign.test 127.0.0.1"});
  ASSERT_TRUE(browser->open("http://foreign.test:" + std::to_string(site.port()) + "/foreign.html",
                            "document.getElementById('result').textContent != 'running'"));
  // Without a preflight the server's refusal is readable (403) and says
  // nothing; with the token the preflight is refused and nothing is sent.
  EXPECT_EQ(eval("document.getElementById('result').textContent"),
            "/ 403 blocked; /ui/page.js 403 blocked; /stats 403 blocked; /stats/history 403 blocked");

  // The server under the foreign name (DNS rebinding) shows no page either.
  ASSERT_TRUE(browser->open("http://foreign.test:" + std::to_string(server.port) + "/",
                            "document.readyState == 'complete'"));
  EXPECT_EQ(eval("document.body.innerText"), R"({"error":"host not allowed"})");
}

// The Decisions card counts the schema documents the ledger holds (one per
// id and version), as `orvex stats` and GET /stats do; the table ranks the
// schemas the decisions belong to. On a ledger where the two differ (two
// versions of one schema; decisions of a schema whose document it lacks)
// each says what it counts and agrees with its source.
TEST_F(ServePage, the_decisions_card_counts_schema_versions_as_stats_does_and_the_table_lists_schemas) {
  Sandbox box;
  box.env["ORVEX_SERVE_UI"] = "1";
  std::string log;
  for (const int version : {1, 2}) {
    log += to_line(SchemaOp{Json{{"id", "support.route"}, {"version", version}, {"questions", Json::object()}}}) + "\n";
  }
  int n = 0;
  for (const char* schema : {"support.route", "lead.score", "invoice.triage", "invoice.triage"}) {
    DecisionRecord r;
    r.fingerprint = std::string(63, 'd') + std::to_string(n++);
    r.model = "default";
    r.schema_id = schema;
    r.answers = Json{{"q", "a"}};
    r.source = "mock";
    r.created_at = utc_timestamp();
    log += to_line(PutOp{r}) + "\n" + to_line(HitOp{r.fingerprint, utc_timestamp()}) + "\n";
  }
  box.write(box.data / "ledger.log", log);
  const testkit::RunResult printed = box.run({"stats"});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_NE(printed.out.find("  schemas    2\n"), std::string::npos) << printed.out;

  RunningServer server = testkit::start_server(box);
  ASSERT_TRUE(browser->open("http://127.0.0.1:" + std::to_string(server.port) + "/", "document.body.dataset.loaded >= 1"));
  expect_clean_load("a ledger with two versions of one schema");
  const Json stats = get_json(server, "/stats");
  const Json history = get_json(server, "/stats/history");
  EXPECT_EQ(stats["schemas"], 2);
  EXPECT_EQ(number_of("schemas"), stats["schemas"]);
  EXPECT_EQ(text_of("schemas"), "2 schema versions in the ledger");
  // The table: every schema with decisions, as `orvex stats` lists its top schemas.
  const Json ids = eval("[...document.querySelectorAll('#schema-rows tr')].map(r => r.dataset.schema).sort()");
  EXPECT_EQ(ids, Json::array({"invoice.triage", "lead.score", "support.route"}));
  EXPECT_EQ(history["schemas"].size(), 3u);
  for (const std::string id : {"invoice.triage", "lead.score", "support.route"}) {
    EXPECT_NE(printed.out.find("    " + id + "  "), std::string::npos) << id << "\n" << printed.out;
  }
}

// Two days by hour and three months by day of three schemas' traffic, with a
// working day's rhythm: what a person looking at the page sees. Like every
// ledger the program writes, it holds each schema's document beside the
// decisions made with it.
std::string busy_log() {
  using Clock = std::chrono::system_clock;
  const char* schemas[] = {"support.route", "lead.score", "invoice.triage"};
  std::string log;
  for (const Json& document : {Json::parse(kSchema), Json::parse(kOtherSchema), Json::parse(kInvoiceSchema)}) {
    log += to_line(SchemaOp{document}) + "\n";
  }
  const auto now = Clock::now();
  for (int n = 0; n < 60; ++n) {
    DecisionRecord r;
    r.fingerprint = std::string(62, 'c') + (n < 10 ? "0" : "") + std::to_string(n);
    r.model = "default";
    r.schema_id = schemas[n % 3];
    r.answers = Json{{"q", "a"}};
    r.source = "mock";
    r.created_at = utc_timestamp(now - std::chrono::hours(24 * 89) + std::chrono::hours(n * 30));
    log += to_line(PutOp{r}) + "\n";
  }
  for (int hour = 24 * 89; hour >= 0; --hour) {
    const int clock = static_cast<int>((Clock::to_time_t(now) / 3600 - hour) % 24);
    const int busy = clock >= 8 && clock <= 18 ? 6 : 1;
    const int grow = (24 * 89 - hour) / (24 * 15);
    const int hits = busy + grow + (hour * 7 % 5);
    for (int h = 0; h < hits; ++h) {
      const int n = (hour * 13 + h * 7) % 60;
      log += to_line(HitOp{std::string(62, 'c') + (n < 10 ? "0" : "") + std::to_string(n),
                           utc_timestamp(now - std::chrono::hours(hour) + std::chrono::minutes(h))}) + "\n";
    }
    if (hour % 3 == 0) log += to_line(MissOp{}) + "\n";
  }
  return log;
}

TEST_F(ServePage, screenshot_for_make_screenshots) {
  const auto dir = screenshots_dir();
  if (!dir) GTEST_SKIP() << "make screenshots sets ORVEX_SCREENSHOTS_DIR";
  Sandbox box;
  box.env["ORVEX_SERVE_UI"] = "1";
  box.env["ORVEX_SERVE_METRICS"] = "1";
  box.write(box.data / "ledger.log", busy_log());
  RunningServer server = testkit::start_server(box);
  scripted_run(server);
  ASSERT_TRUE(browser->open("http://127.0.0.1:" + std::to_string(server.port) + "/", "document.body.dataset.loaded >= 1"));
  expect_clean_load("the status page");
  // The figures agree: a schema version for each schema the table lists.
  EXPECT_EQ(number_of("schemas"), eval("document.querySelectorAll('#schema-rows tr').length"));
  save_screenshot(*dir / "serve-status.png");
  eval("document.getElementById('view-daily').click()");
  save_screenshot(*dir / "serve-status-90-days.png");
}

}  // namespace
}  // namespace orvex
