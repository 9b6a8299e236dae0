// Answers that go stale, refresh and do-not-store, as a user runs them: an
// answer older than the smallest limit that applies is a miss (counted as
// one), decide asks anew and replaces it, --refresh always does, --no-store
// answers without storing; the shared tier's copy is judged by its own time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route_fixture.h"
#include "store/ledger.h"
#include "store/record.h"
#include "support/redis_server.h"
#include "support/run.h"

namespace orvex {
namespace {

using namespace route_fixture;
using testkit::RedisServer;
using testkit::RunResult;
using testkit::Sandbox;

// Plants an answer of known age in the ledger and checks how recall and decide treat it under
// different limits. Aged lets the program make a real decision, then uses the Ledger class to
// rewrite that record's time and answers under the same fingerprint. The planted answers differ
// from the mock backend's, so the printed answers tell whether the stored or a new one was used.
// Hit and miss figures are compared with a reading taken just before, which keeps the counts of
// the seeding out of the result.
const std::string kOld = "2001-01-01T00:00:00.000Z";
const std::string kOldAnswers = R"({"queue":"old"})";

// The state file is fixed to ticket.json, so a test that wants another state rewrites that file
// instead of changing the arguments.
std::vector<std::string> on(const std::string& command, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{command, "--schema", "support.route", "--state", "ticket.json"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The route schema (with `max_age` when given) and the ticket, decided once,
// then stored again as an answer made long ago, with answers of its own.
struct Aged : Sandbox {
  std::string fingerprint;
  // Without `max_age` the schema keeps no limit of its own. `created_at` is free text, so that a
  // test can store a time that cannot be read.
  explicit Aged(const std::optional<std::string>& max_age = std::nullopt, const std::string& created_at = kOld) {
    Json schemas = *parse_json(kSchemaFile);
    if (max_age) schemas["schemas"][0]["max_age"] = *max_age;
    write("orvex.schemas.json", compact(schemas));
    write("ticket.json", kTicket);
    fingerprint = decide_fingerprint(*this, "ticket.json", {"--max-age", "1s"});
    // Opened once the decide run has ended, on the directory it wrote. The record must exist, as
    // the lookup is dereferenced unchecked; putting it back under the same fingerprint makes it
    // the one later runs find.
    Ledger ledger = Ledger::open(data);
    DecisionRecord record = *ledger.lookup(fingerprint);
    record.created_at = created_at;
    record.answers = *parse_json(kOldAnswers);
    ledger.put(record);
  }
  // Opens the ledger anew at each call, so it sees what the last command wrote.
  std::string created_at() { return Ledger::open(data).lookup(fingerprint)->created_at; }
};

TEST(FreshnessCommands, the_smallest_limit_that_applies_decides) {
  struct Case {
    const char* name;
    std::optional<std::string> schema_limit;
    std::vector<std::string> option;
    bool hit;
  };
  // 36500d is 36500 × 86400 = 3153600000 seconds, the same span as the bare number in the last
  // case and wide enough for an answer from 2001. With a short schema limit and a wide option the
  // result is a miss: the option can tighten the schema's limit but not loosen it.
  const std::vector<Case> cases = {
      {"no limit", std::nullopt, {}, true},
      {"option wide enough", std::nullopt, {"--max-age", "36500d"}, true},
      {"option too short", std::nullopt, {"--max-age", "12h"}, false},
      {"schema too short", "90s", {}, false},
      {"schema short, option wide", "15m", {"--max-age", "36500d"}, false},
      {"schema wide, option short", "36500d", {"--max-age", "7d"}, false},
      {"schema wide enough", "36500d", {}, true},
      {"a whole number of seconds", "3153600000", {}, true},
  };
  for (const Case& c : cases) {
    Aged box(c.schema_limit);
    const RunResult result = box.run(on("recall", c.option));
    EXPECT_EQ(result.exit_code, c.hit ? 0 : 3) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, c.hit ? "HIT mock\n" + kOldAnswers + "\n" : "miss " + box.fingerprint.substr(0, 12) + "\u2026\n")
        << c.name;
  }
}

TEST(FreshnessCommands, a_stale_recall_is_a_miss_counted_as_one) {
  Aged box;
  // Both figures are read before the stale recall; afterwards hits must be the same and misses
  // exactly one higher.
  const std::string hits = stats_figure(box, "hits");
  const std::string misses = stats_figure(box, "misses");
  const RunResult result = box.run(on("recall", {"--max-age", "1h", "--json"}));
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, R"({"fingerprint":")" + box.fingerprint + R"(","hit":false,"stale":true})" "\n");
  EXPECT_EQ(stats_figure(box, "hits"), hits);
  EXPECT_EQ(stats_figure(box, "misses"), std::to_string(std::stoi(misses) + 1));
  // A plain miss says nothing of staleness.
  box.write("ticket.json", kOtherTicket);
  // The other ticket was never decided, so there is no old answer that could be called stale, even
  // with the same limit.
  EXPECT_EQ(box.run(on("recall", {"--max-age", "1h", "--json"})).out.find("stale"), std::string::npos);
}

TEST(FreshnessCommands, decide_asks_anew_for_a_stale_answer_and_replaces_it) {
  Aged box;
  EXPECT_EQ(box.run(on("decide", {"--max-age", "1h"})).out, "miss mock  conf=0.9\n" + kMockAnswers + "\n");
  EXPECT_NE(box.created_at(), kOld);
  // The limit that ruled out the old answer accepts the new one, since its time was renewed along
  // with its answers.
  EXPECT_EQ(box.run(on("recall", {"--max-age", "1h"})).out, "HIT mock\n" + kMockAnswers + "\n");
  // Still one decision: the new answer took the old one's place instead of standing beside it.
  EXPECT_EQ(stats_figure(box, "decisions"), "1");
}

TEST(FreshnessCommands, a_record_whose_time_cannot_be_read_is_stale_only_under_a_limit) {
  // "yesterday" is not a readable time. Without a limit the age is never asked for and the answer
  // counts; under any limit, even one of a hundred years, an unknown age is too old.
  Aged box(std::nullopt, "yesterday");
  EXPECT_EQ(box.run(on("recall")).exit_code, 0);
  EXPECT_EQ(box.run(on("recall", {"--max-age", "36500d"})).exit_code, 3);
}

TEST(FreshnessCommands, refresh_asks_anew_and_no_store_keeps_nothing_new) {
  Aged box;
  // The stored answer is never returned by a refresh, and is replaced.
  EXPECT_EQ(box.run(on("decide", {"--refresh"})).out, "miss mock  conf=0.9\n" + kMockAnswers + "\n");
  EXPECT_NE(box.created_at(), kOld);
  // The run before has just stored a fresh answer, and this refresh must still not report it as
  // cached.
  EXPECT_EQ(box.run(on("decide", {"--refresh", "--json"})).out.find("\"cached\":true"), std::string::npos);

  // --no-store answers from the ledger when it can ...
  EXPECT_EQ(box.run(on("decide", {"--no-store"})).out, "HIT  mock  conf=0.9\n" + kMockAnswers + "\n");
  // ... and otherwise asks, answers and stores nothing but the miss.
  box.write("ticket.json", kOtherTicket);
  const std::string misses = stats_figure(box, "misses");
  // The whole log is kept, so the comparison below proves that exactly one line was added and
  // nothing else changed.
  const std::string before = box.read(box.data / "ledger.log");
  EXPECT_EQ(box.run(on("decide", {"--no-store"})).out, "miss mock  conf=0.9\n" + kMockAnswers + "\n");
  EXPECT_EQ(box.read(box.data / "ledger.log"), before + "{\"t\":\"miss\"}\n");
  EXPECT_EQ(stats_figure(box, "misses"), std::to_string(std::stoi(misses) + 1));
  // The answer was printed but not stored, so the same state misses again.
  EXPECT_EQ(box.run(on("recall")).exit_code, 3);
}

TEST(FreshnessCommands, a_bad_limit_names_where_it_came_from_and_nothing_is_written) {
  struct Case {
    std::optional<std::string> schema_limit;
    std::vector<std::string> option;
    std::string err;
  };
  const std::string forms = "(seconds, or a whole number with s, m, h or d, such as 90s, 15m, 12h, 7d)";
  // A value that cannot be read is quoted with its origin, the option or the schema, followed by
  // the accepted forms; an option with no value has a message of its own.
  const std::vector<Case> cases = {
      {std::nullopt, {"--max-age", "1w"}, "orvex: --max-age: \"1w\" is not a freshness limit " + forms + "\n"},
      {std::nullopt, {"--max-age"}, "orvex: --max-age needs a freshness limit (seconds, or a number with s, m, h or d)\n"},
      {"soon", {}, "orvex: schema support.route@1: max_age \"soon\" is not a freshness limit " + forms + "\n"},
  };
  for (const std::string command : {"decide", "recall"}) {
    for (const Case& c : cases) {
      // A new sandbox for each pair of command and case, so that a ledger left by one run cannot
      // hide what the next one does.
      Sandbox box;
      Json schemas = *parse_json(kSchemaFile);
      if (c.schema_limit) schemas["schemas"][0]["max_age"] = *c.schema_limit;
      box.write("orvex.schemas.json", compact(schemas));
      box.write("ticket.json", kTicket);
      const RunResult result = box.run(on(command, c.option));
      EXPECT_EQ(result.exit_code, 2) << command;
      EXPECT_EQ(result.err, c.err) << command;
      // The limit is checked before the first write: not even a miss is logged.
      EXPECT_FALSE(std::filesystem::exists(box.data / "ledger.log")) << command;
    }
  }
}

TEST(FreshnessCommands, the_shared_tier_copy_is_judged_by_its_own_time) {
  RedisServer redis;
  // Built before the address is set, so its own decision never reaches the tier, and the tier
  // holds only what the test puts there.
  Aged first;
  first.env["ORVEX_SHARED"] = redis.address();
  // The tier holds the old answer (as a machine that decided long ago left it).
  DecisionRecord old = *Ledger::open(first.data).lookup(first.fingerprint);
  Json schemas = *parse_json(kSchemaFile);
  redis.command({"SET", "orvex:schema:support.route@1", to_line(SchemaOp{schemas["schemas"][0]})});
  // The tier keeps a decision in the form of a ledger line, under a key made from the fingerprint.
  redis.command({"SET", "orvex:decision:" + first.fingerprint, to_line(PutOp{old})});

  Sandbox second;
  second.write("orvex.schemas.json", kSchemaFile);
  second.write("ticket.json", kTicket);
  second.env["ORVEX_SHARED"] = redis.address();
  // The recall with a limit comes first, while this machine has no copy of its own; the one
  // without a limit then takes the same old answer from the tier.
  EXPECT_EQ(second.run(on("recall", {"--max-age", "1h"})).exit_code, 3);
  EXPECT_EQ(second.run(on("recall")).out, "HIT mock\n" + kOldAnswers + "\n");

  // A decision that replaces a stale answer replaces the tier's copy too.
  EXPECT_EQ(first.run(on("decide", {"--max-age", "1h"})).out, "miss mock  conf=0.9\n" + kMockAnswers + "\n");
  // Read straight from Redis, so no machine's local copy can stand in for the tier's.
  const std::string held = redis.command({"GET", "orvex:decision:" + first.fingerprint});
  EXPECT_NE(held.find("\"choice\":\"billing\""), std::string::npos) << held;
  Sandbox third;
  third.write("orvex.schemas.json", kSchemaFile);
  third.write("ticket.json", kTicket);
  third.env["ORVEX_SHARED"] = redis.address();
  // This machine starts empty, so a hit within one hour must come from the renewed copy in the
  // tier.
  EXPECT_EQ(third.run(on("recall", {"--max-age", "1h"})).out, "HIT mock\n" + kMockAnswers + "\n");
}

}  // namespace
}  // namespace orvex
