// The history the index keeps (hits, misses and stored decisions per hour and
// schema) against what ledger.log says, worked out by the test from the
// file: after a whole build, after changes, across a rewrite and with the
// index rebuilt from scratch; and GET /stats/history of a running server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "history_reference.h"
#include "serve/running_server.h"
#include "store/history.h"
#include "store/ledger.h"
#include "store/record.h"
#include "support/run.h"

namespace orvex {
namespace {

using testkit::HourMap;
using testkit::reference_history;
using testkit::Sandbox;
using Clock = std::chrono::system_clock;

std::string ago(std::chrono::hours hours, std::chrono::minutes minutes = std::chrono::minutes(0)) {
  return utc_timestamp(Clock::now() - hours - minutes);
}

std::string fingerprint(int n) {
  std::string text = std::to_string(n);
  return std::string(64 - text.size(), 'a') + text;
}

DecisionRecord record(int n, const std::string& schema_id, const std::string& created_at) {
  DecisionRecord r;
  r.fingerprint = fingerprint(n);
  r.model = "default";
  r.schema_id = schema_id;
  r.answers = Json{{"q", "a"}};
  r.confidence = 0.9;
  r.source = "mock";
  r.created_at = created_at;
  return r;
}

std::string line(const LogOp& op) { return to_line(op) + "\n"; }
std::string put(int n, const std::string& schema_id, const std::string& created_at) {
  return line(PutOp{record(n, schema_id, created_at)});
}
std::string hit(int n, const std::string& at) { return line(HitOp{fingerprint(n), at}); }
std::string miss() { return line(MissOp{}); }

HourMap history_of(Ledger& ledger) {
  HourMap hours;
  for (const HourTally& tally : ledger.history(INT64_MIN)) {
    hours[{tally.hour, tally.schema_id}] = {tally.counts.hits, tally.counts.misses, tally.counts.puts};
  }
  return hours;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void remove_index(const std::filesystem::path& dir) {
  for (const char* name : {"ledger.idx", "ledger.idx-wal", "ledger.idx-shm"}) std::filesystem::remove(dir / name);
}

// A log with every case of dating: misses before any dated line, between
// dated lines and after the last; a hit on no record; a put whose created_at
// is no time; a record put again under another schema; lines far apart.
std::string mixed_log(bool trailing_misses = true) {
  return miss() + miss() + put(1, "support.route", ago(std::chrono::hours(30))) +
         hit(1, ago(std::chrono::hours(29))) + hit(1, ago(std::chrono::hours(29), std::chrono::minutes(5))) +
         miss() + put(2, "lead.score", ago(std::chrono::hours(3))) + hit(9, ago(std::chrono::hours(3))) +
         put(3, "lead.score", "yesterday") + hit(3, ago(std::chrono::hours(2))) +
         line(SchemaOp{Json{{"id", "lead.score"}, {"version", 1}, {"questions", Json::object()}}}) +
         put(1, "lead.score", ago(std::chrono::hours(24 * 10))) + hit(1, ago(std::chrono::hours(1))) +
         (trailing_misses ? miss() + miss() : "");
}

TEST(History, a_whole_build_dates_every_line_as_the_log_holds_it) {
  Sandbox box;
  const std::string log = mixed_log();
  box.write(box.data / "ledger.log", log);
  Ledger ledger = Ledger::open(box.data);
  const HourMap expected = reference_history(log, current_hour());
  EXPECT_EQ(history_of(ledger), expected);
  // Every hit and miss is in some hour.
  std::uint64_t hits = 0, misses = 0;
  for (const auto& [key, counts] : expected) {
    hits += counts.hits;
    misses += counts.misses;
  }
  EXPECT_EQ(hits, ledger.hits());
  EXPECT_EQ(misses, ledger.misses());
}

TEST(History, changes_add_what_a_build_from_scratch_finds_in_the_log) {
  // A live miss is dated when it is counted; the build dates it by the put
  // right after it. Both land in the same hour unless the clock passes the
  // hour between them: then the run is done again. (Misses at the very end
  // of a log are dated by the line before them until a dated line follows:
  // the log starts with none such here.)
  for (int attempt = 0; attempt < 3; ++attempt) {
    Sandbox box;
    box.write(box.data / "ledger.log", mixed_log(false));
    const std::int64_t hour_before = current_hour();
    HourMap live;
    {
      Ledger ledger = Ledger::open(box.data);
      ledger.record_hit(fingerprint(2));
      ledger.record_miss();
      ledger.put(record(4, "support.route", utc_timestamp()));
      ledger.record_hits(std::vector<std::string>{fingerprint(4), fingerprint(1), fingerprint(77)});
      ledger.record_miss();
      ledger.put(record(5, "lead.score", utc_timestamp()));
      live = history_of(ledger);
    }
    if (current_hour() != hour_before) continue;
    const std::string log = read_file(box.data / "ledger.log");
    EXPECT_EQ(live, reference_history(log, hour_before));
    remove_index(box.data);
    Ledger rebuilt = Ledger::open(box.data);
    EXPECT_EQ(history_of(rebuilt), live) << "the index rebuilt from scratch";
    return;
  }
  GTEST_SKIP() << "the clock passed the hour in every run";
}

// 40 decisions with 90 hit lines spread over two days: the rule rewrites the
// file on the next change, folding the hit lines into the records.
std::string log_due_for_rewrite() {
  std::string log;
  for (int n = 0; n < 40; ++n) log += put(n, n % 3 == 0 ? "lead.score" : "support.route", ago(std::chrono::hours(47)));
  for (int n = 0; n < 90; ++n) log += hit(n % 40, ago(std::chrono::hours(46 - n / 2)));
  for (int n = 0; n < 5; ++n) log += miss();
  return log;
}

struct RewriteCase {
  const char* name;
  RewriteMode mode;
};

TEST(History, a_rewrite_keeps_the_history_of_the_hit_lines_it_folds) {
  for (const RewriteCase c : {RewriteCase{"within the change", RewriteMode::inline_},
                              RewriteCase{"beside the caller", RewriteMode::beside}}) {
    Sandbox box;
    const std::string before = log_due_for_rewrite();
    box.write(box.data / "ledger.log", before);
    HourMap expected = reference_history(before, current_hour());
    Ledger ledger = Ledger::open(box.data, LedgerOptions{.rewrite = c.mode});
    ASSERT_EQ(history_of(ledger), expected) << c.name;

    const std::string now = utc_timestamp();
    ledger.record_hit(fingerprint(1));
    ledger.finish_rewrite();
    ledger.record_hit(fingerprint(3));  // a change takes in a rewrite written beside
    ledger.finish_rewrite();
    const std::string after = read_file(box.data / "ledger.log");
    std::size_t hit_lines = 0;
    for (std::size_t at = after.find(R"({"t":"hit")"); at != std::string::npos; at = after.find(R"({"t":"hit")", at + 1)) {
      ++hit_lines;
    }
    ASSERT_LE(hit_lines, 2u) << c.name << ": the file was rewritten";
    ASSERT_NE(after.find(R"({"t":"counters")"), std::string::npos) << c.name;
    // The two hits of this run, in this hour (as the ledger dated them).
    const std::int64_t hour = *hour_of(now);
    expected[{hour, "support.route"}].hits += 1;
    expected[{hour, "lead.score"}].hits += 1;
    EXPECT_EQ(history_of(ledger), expected) << c.name;
    Ledger reopened = Ledger::open(box.data, LedgerOptions{.rewrite = c.mode});
    EXPECT_EQ(history_of(reopened), expected) << c.name << ": reopened";
  }
}

TEST(History, an_index_rebuilt_from_a_rewritten_log_has_the_history_the_log_still_holds) {
  // The rewritten file keeps every record's put line (with its created_at)
  // and the totals, not the hit lines' times: the history of those is in the
  // index alone.
  Sandbox box;
  box.write(box.data / "ledger.log", log_due_for_rewrite());
  {
    Ledger ledger = Ledger::open(box.data);
    ledger.record_hit(fingerprint(1));
  }
  const std::string rewritten = read_file(box.data / "ledger.log");
  ASSERT_EQ(rewritten.find(R"({"t":"hit")"), std::string::npos);
  remove_index(box.data);
  Ledger rebuilt = Ledger::open(box.data);
  EXPECT_EQ(history_of(rebuilt), reference_history(rewritten, current_hour()));
}

TEST(History, hour_of_reads_the_ledger_time_format) {
  const struct {
    const char* text;
    std::optional<std::int64_t> hour;
  } cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"1970-01-02T01:59:59.999Z", 25},
      {"2027-01-03T02:07:37.123Z", 499706},
      {"2028-02-29T23:00:00.000Z", 509855},
      {"2027-02-29T10:00:00.000Z", std::nullopt},  // no such day
      {"2027-01-03T24:00:00.000Z", std::nullopt},
      {"2027-13-03T10:00:00.000Z", std::nullopt},
      {"2027-01-03 10:00:00", std::nullopt},
      {"2027-01-03T10", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hour_of(c.text), c.hour) << c.text;
    if (c.hour) {
      EXPECT_EQ(testkit::hour_from_text(c.text), c.hour) << c.text;
    }
  }
  EXPECT_EQ(hour_start_text(499706), "2027-01-03T02:00:00Z");
  EXPECT_EQ(day_text(499706), "2027-01-03");
  EXPECT_EQ(hour_start_text(-1), "1969-12-31T23:00:00Z");
}

// The windows of GET /stats/history as the reference gives them, the
// current hour taken from the reply.
struct Windows {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hourly, daily;  // (hits, misses)
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> schemas;  // id → (hits, decisions)
};

Windows windows_of_reply(const Json& reply) {
  Windows w;
  for (const Json& p : reply["hourly"]) w.hourly.emplace_back(p["hits"], p["misses"]);
  for (const Json& p : reply["daily"]) w.daily.emplace_back(p["hits"], p["misses"]);
  for (const Json& s : reply["schemas"]) w.schemas[s["schema_id"]] = {s["hits"], s["decisions"]};
  return w;
}

Windows windows_of_reference(const HourMap& hours, std::int64_t now_hour) {
  Windows w;
  w.hourly.assign(48, {0, 0});
  w.daily.assign(90, {0, 0});
  const std::int64_t today = now_hour / 24;
  for (const auto& [key, counts] : hours) {
    const auto [hour, schema] = key;
    if (hour > now_hour || hour / 24 < today - 89) continue;
    auto& day = w.daily[static_cast<std::size_t>(hour / 24 - (today - 89))];
    day.first += counts.hits;
    day.second += counts.misses;
    if (hour > now_hour - 48) {
      auto& slot = w.hourly[static_cast<std::size_t>(hour - (now_hour - 47))];
      slot.first += counts.hits;
      slot.second += counts.misses;
    }
    if (!schema.empty()) {
      w.schemas[schema].first += counts.hits;
      w.schemas[schema].second += counts.puts;
    }
  }
  return w;
}

Json history_reply(const testkit::RunningServer& server) {
  auto reply = server.client()->Get("/stats/history");
  if (!reply || reply->status != 200) return Json();
  return parse_json(reply->body).value_or(Json());
}

void expect_reference(const Json& reply, const std::string& log, const char* when) {
  ASSERT_TRUE(reply.is_object()) << when;
  const std::int64_t now_hour = *hour_of(reply["hourly"].back()["start"].get<std::string>());
  const Windows got = windows_of_reply(reply);
  const Windows want = windows_of_reference(reference_history(log, now_hour), now_hour);
  EXPECT_EQ(got.hourly, want.hourly) << when;
  EXPECT_EQ(got.daily, want.daily) << when;
  EXPECT_EQ(got.schemas, want.schemas) << when;
  for (const Json& p : reply["hourly"]) {
    EXPECT_DOUBLE_EQ(p["saved_usd"].get<double>(), p["hits"].get<double>() * 0.01) << when;
  }
}

TEST(StatsHistory, answers_the_reference_of_the_log_before_and_after_the_index_is_rebuilt) {
  Sandbox box;
  box.env["ORVEX_SERVE_UI"] = "1";
  box.env["ORVEX_COST_PER_HIT_USD"] = "0.01";
  // Lines of four months: the oldest fall outside both windows.
  const std::string log = mixed_log() + put(20, "old.one", ago(std::chrono::hours(24 * 120))) +
                          hit(20, ago(std::chrono::hours(24 * 100)));
  box.write(box.data / "ledger.log", log);
  {
    testkit::RunningServer server = testkit::start_server(box);
    expect_reference(history_reply(server), log, "first build");
  }
  remove_index(box.data);
  testkit::RunningServer server = testkit::start_server(box);
  expect_reference(history_reply(server), log, "rebuilt from scratch");

  // Decisions through the server go into the same hours the log then shows.
  const std::string schema = R"({"id":"web.check","version":1,"questions":{"q":{"type":"choice","options":["a","b"]}}})";
  auto client = server.client();
  for (const char* state : {"1", "2", "1", "1", "3"}) {
    auto reply = client->Post("/decide", std::string(R"({"schema":)") + schema + R"(,"state":)" + state + "}",
                              "application/json");
    ASSERT_TRUE(reply && reply->status == 200);
  }
  const Json after = history_reply(server);
  expect_reference(after, read_file(box.data / "ledger.log"), "after decisions");

  // Another process stores decisions made long ago (an import) and hits one:
  // the server, which keeps the hours before this one between requests,
  // shows them on the next request.
  {
    Ledger other = Ledger::open(box.data);
    other.put(record(30, "import.old", ago(std::chrono::hours(30))));
    other.put(record(31, "import.old", ago(std::chrono::hours(24 * 20))));
    other.record_hit(fingerprint(30));
  }
  expect_reference(history_reply(server), read_file(box.data / "ledger.log"), "after another process's import");
}

TEST(StatsHistory, exists_only_with_the_page_and_behind_the_token) {
  const std::string kNotFound = R"({"error":"not found"})";
  for (const bool ui : {false, true}) {
    Sandbox box;
    box.env["ORVEX_SERVE_TOKEN"] = "s3cret-tok";
    box.env["ORVEX_SERVE_METRICS"] = "1";
    if (ui) box.env["ORVEX_SERVE_UI"] = "1";
    testkit::RunningServer server = testkit::start_server(box);
    auto client = server.client();
    const httplib::Headers token{{"Authorization", "Bearer s3cret-tok"}};
    const struct {
      const char* path;
      bool with_token;
      int status_off, status_on;
    } cases[] = {
        {"/stats/history", true, 404, 200}, {"/stats/history", false, 401, 401}, {"/", false, 401, 200},
        {"/", true, 404, 200},              {"/ui/page.js", false, 401, 200},    {"/ui/chart.min.js", true, 404, 200},
        {"/ui/nothing.js", true, 404, 404}, {"/ui/", true, 404, 404},
    };
    for (const auto& c : cases) {
      auto reply = client->Get(c.path, c.with_token ? token : httplib::Headers{});
      ASSERT_TRUE(reply) << c.path;
      EXPECT_EQ(reply->status, ui ? c.status_on : c.status_off) << c.path << " ui " << ui << " token " << c.with_token;
      if (reply->status == 404) {
        EXPECT_EQ(reply->body, kNotFound) << c.path;
      }
      if (ui && reply->status == 200 && std::string_view(c.path) != "/stats/history") {
        EXPECT_EQ(reply->get_header_value("Content-Security-Policy").find("default-src 'none'"), 0u) << c.path;
        EXPECT_EQ(reply->body.find("s3cret"), std::string::npos) << "the page's files hold no token";
      }
    }
    // A page of another site, and this server under another name, get nothing.
    auto foreign = client->Get("/", httplib::Headers{{"Origin", "http://foreign.test"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    auto renamed = client->Get("/ui/page.js", httplib::Headers{{"Host", "foreign.test"}});
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->status, 403);
    // Without the page its paths are counted as any unknown one, as before.
    auto metrics = client->Get("/metrics", token);
    ASSERT_TRUE(metrics && metrics->status == 200);
    for (const char* label : {R"(route="GET /")", R"(route="GET /stats/history")"}) {
      EXPECT_EQ(metrics->body.find(label) != std::string::npos, ui) << label << " ui " << ui;
    }
  }
}

}  // namespace
}  // namespace orvex
