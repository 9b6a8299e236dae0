// stats, schemas and replay: the exact report lines, their ordering, the case
// file errors, and that none of them writes to the ledger.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "route_fixture.h"
#include "support/run.h"

namespace orvex {
namespace {

using namespace route_fixture;
using testkit::Sandbox;

// Builds the seven lines that every stats report starts with. The figures come in as ready-made
// text, so a test pins their rounding and decimals exactly. The "top schemas" block is not part of
// it: a test whose ledger holds decisions must append that itself.
std::string stats_text(const std::string& decisions, const std::string& schemas, const std::string& hits,
                       const std::string& misses, const std::string& rate, const std::string& saved) {
  return "orvex stats  [memlog]\n"
         "  decisions  " + decisions + "\n"
         "  schemas    " + schemas + "\n"
         "  hits       " + hits + "\n"
         "  misses     " + misses + "\n"
         "  hit rate   " + rate + "%\n"
         "  saved      ~$" + saved + "\n";
}

std::vector<std::string> replay_args(const std::string& cases) {
  return {"replay", "--schema", "support.route", "--cases", cases};
}

// With no hits and no misses the rate has a zero total to divide by, and must still print as 0.0.
TEST(Stats, empty_ledger_shows_zeros_and_no_top_schemas) {
  Sandbox sandbox;
  const auto result = sandbox.run({"stats"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, stats_text("0", "0", "0", "0", "0.0", "0.0000"));
  // Reading the figures must not create the log as a side effect.
  EXPECT_FALSE(std::filesystem::exists(sandbox.data / "ledger.log"));
}

TEST(Stats, after_a_miss_and_a_hit) {
  Sandbox sandbox;
  write_schema(sandbox);
  sandbox.write("ticket.json", kTicket);
  // The first run finds nothing and stores the decision, the second finds it: one miss and one
  // hit, so a rate of 50.0 over one decision.
  for (int i = 0; i < 2; ++i) sandbox.run({"decide", "--schema", "support.route", "--state", "ticket.json"});

  const std::string top = "  top schemas:\n    support.route  1 decisions, 1 hits\n";
  const auto result = sandbox.run({"stats"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, stats_text("1", "1", "1", "1", "50.0", "0.0002") + top);

  // The price is applied when the report is made, not stored with the hit: the same log now shows
  // 0.1250 for its single hit.
  sandbox.env["ORVEX_COST_PER_HIT_USD"] = "0.125";
  EXPECT_EQ(sandbox.run({"stats"}).out, stats_text("1", "1", "1", "1", "50.0", "0.1250") + top);
}

// The rate keeps one decimal and the savings four, both rounded and not cut off: 66.666… becomes
// 66.7, and 0.00008 becomes 0.0001.
TEST(Stats, rates_and_savings_are_rounded) {
  Sandbox sandbox;
  // Two hits (on a record of schema "b") and one miss: 66.666…% and 2 × 0.00004.
  const std::string fpr(64, 'a');
  // The log is written by hand, with the put line's own count at 0, so the two hits reported can
  // only come from the hit lines that carry the same fingerprint.
  sandbox.write(sandbox.data / "ledger.log",
                "{\"t\":\"put\",\"r\":{\"fingerprint\":\"" + fpr +
                    "\",\"model\":\"m\",\"schema_id\":\"b\",\"schema_version\":1,\"answers\":{},\"confidence\":null,"
                    "\"source\":\"mock\",\"created_at\":\"2026-01-01T00:00:00.000Z\",\"last_hit_at\":null,"
                    "\"hits\":0,\"state_preview\":null}}\n"
                    "{\"t\":\"hit\",\"fpr\":\"" + fpr + "\",\"at\":\"2026-01-01T00:00:01.000Z\"}\n"
                    "{\"t\":\"hit\",\"fpr\":\"" + fpr + "\",\"at\":\"2026-01-01T00:00:02.000Z\"}\n"
                    "{\"t\":\"miss\"}\n");
  sandbox.env["ORVEX_COST_PER_HIT_USD"] = "0.00004";
  // The log has no schema line, so the schemas figure is 0, while "b" is still listed because the
  // top list goes by the schema_id of the decisions.
  EXPECT_EQ(sandbox.run({"stats"}).out,
            stats_text("1", "0", "2", "1", "66.7", "0.0001") + "  top schemas:\n    b  1 decisions, 2 hits\n");
}

TEST(Schemas, ledger_schemas_sorted_by_id_bytes_then_version_then_defined_ones) {
  Sandbox sandbox;
  // The version is pasted in without quotes, so it is a JSON number in the log.
  const auto schema_line = [](const std::string& id, const std::string& version) {
    return "{\"t\":\"schema\",\"s\":{\"id\":\"" + id + "\",\"version\":" + version + ",\"questions\":{\"q\":{}}}}\n";
  };
  // The lines are deliberately out of order, and a@2 is there twice but must be listed once.
  sandbox.write(sandbox.data / "ledger.log", schema_line("ab", "1") + schema_line("a", "10") + schema_line("a", "2") +
                                                 schema_line("B", "1") + schema_line("a", "1") +
                                                 schema_line("a", "2"));
  // By bytes "B" (0x42) comes before "a" (0x61), and "a" before the longer "ab". Versions compare
  // as numbers: as text, 10 would come before 2.
  const std::string ledger_part = "B@1\na@1\na@2\na@10\nab@1\n";
  EXPECT_EQ(sandbox.run({"schemas"}).out, ledger_part);

  // The entry with version 0 is left out of the listing without a warning or a failing exit code,
  // and its neighbours are still listed.
  sandbox.write("orvex.schemas.json", R"({"schemas":[
      {"id":"zeta","version":3,"questions":{"q":{}}},
      {"id":"a","version":1,"questions":{"q":{}}},
      {"id":"broken","version":0,"questions":{"q":{}}}]})");
  sandbox.write(sandbox.data / "schemas" / "mid.json", R"({"id":"mid","version":2,"questions":{"q":{}}})");
  const auto result = sandbox.run({"schemas"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // Defined schemas are not sorted: those of orvex.schemas.json keep their order in the file, then
  // comes the one from the schemas directory. a@1 stands in both parts, as being in the ledger
  // does not remove it from the second.
  EXPECT_EQ(result.out, ledger_part + "\ndefined (not yet used):\n  zeta@3\n  a@1\n  mid@2\n");
}

TEST(Schemas, nothing_to_list_prints_nothing) {
  Sandbox sandbox;
  const auto empty = sandbox.run({"schemas"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");

  write_schema(sandbox);
  // The blank line before the heading is printed even when no ledger schema precedes it.
  EXPECT_EQ(sandbox.run({"schemas"}).out, "\ndefined (not yet used):\n  support.route@1\n");
  sandbox.write("ticket.json", kTicket);
  sandbox.run({"decide", "--schema", "support.route", "--state", "ticket.json"});
  EXPECT_EQ(sandbox.run({"schemas"}).out, "support.route@1\n\ndefined (not yet used):\n  support.route@1\n");
}

// Each test starts from a ledger with two stored decisions, made by two misses and never hit.
class Replay : public ::testing::Test {
 protected:
  // The schema has to be written first, since both decide calls look it up by its id.
  void SetUp() override {
    write_schema(sandbox);
    sandbox.write("a.json", kTicket);
    sandbox.write("b.json", kOtherTicket);
    fpr_a = decide_fingerprint(sandbox, "a.json");
    fpr_b = decide_fingerprint(sandbox, "b.json");
  }
  // The ledger and the counters must be the same after a replay as before it.
  void expect_ledger_unchanged(const std::string& before) {
    // The bytes are compared before stats is run, so the check covers the replay alone. The 2
    // misses expected below are those of SetUp; a replay that counted its own lookups would raise
    // one of the figures.
    EXPECT_EQ(sandbox.read(sandbox.data / "ledger.log"), before);
    EXPECT_EQ(stats_figure(sandbox, "hits"), "0");
    EXPECT_EQ(stats_figure(sandbox, "misses"), "2");
  }

  Sandbox sandbox;
  std::string fpr_a, fpr_b;
};

TEST_F(Replay, matches_misses_and_mismatches) {
  const std::string stored = kMockAnswers;
  // Six lines make five cases: the empty one is skipped, a CRLF ending is accepted, and the last
  // needs no line feed. That last case has no "answers", which is compared as {}.
  sandbox.write("cases.jsonl",
                "{\"state\":" + kTicket + ",\"answers\":" + stored + "}\r\n"
                "\n"
                // the same answers with their keys in another order
                "{\"answers\":{\"queue\":{\"probabilities\":{\"billing\":0.9},\"confidence\":0.9,\"choice\":\"billing\"}},"
                "\"state\":" + kSameTicketOtherIds + "}\n"
                "{\"state\":{\"text\":\"never seen\"},\"answers\":{}}\n"
                "{\"state\":" + kOtherTicket + ",\"answers\":{\"queue\":{\"choice\":\"sales\"}}}\n"
                "{\"state\":" + kTicket + "}");
  const std::string before = sandbox.read(sandbox.data / "ledger.log");

  const auto result = sandbox.run(replay_args("cases.jsonl"));
  // A mismatch is what makes the exit code 2; misses alone leave it at 0.
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "");
  // A hit means that the fingerprint was found, whatever its answers. Both tickets are stored, so
  // four of the five cases hit, and the two mismatches are counted among those four.
  EXPECT_EQ(result.out, "replay support.route@1: 4/5 hit, 1 miss, 2 mismatch\n"
                        "  ✗ " + fpr_b.substr(0, 12) + "…  expected {\"queue\":{\"choice\":\"sales\"}} got " + stored + "\n"
                        "  ✗ " + fpr_a.substr(0, 12) + "…  expected {} got " + stored + "\n");
  expect_ledger_unchanged(before);
}

TEST_F(Replay, all_matching_or_all_missing_exits_zero) {
  struct Case {
    std::string cases;
    std::string out;
  };
  // Any valid JSON line is a case, even an array or a string, and simply misses. Empty lines and a
  // lone carriage return are not cases, so a file of those gives 0/0 and still succeeds.
  const std::vector<Case> cases = {
      {"{\"state\":" + kTicket + ",\"answers\":" + kMockAnswers + "}\n{\"state\":" + kOtherTicket +
           ",\"answers\":" + kMockAnswers + "}\n",
       "replay support.route@1: 2/2 hit, 0 miss, 0 mismatch\n"},
      {"{\"state\":1}\n[\"not an object\"]\n\"x\"\n", "replay support.route@1: 0/3 hit, 3 miss, 0 mismatch\n"},
      {"\n\r\n\n", "replay support.route@1: 0/0 hit, 0 miss, 0 mismatch\n"},
      {"", "replay support.route@1: 0/0 hit, 0 miss, 0 mismatch\n"},
  };
  const std::string before = sandbox.read(sandbox.data / "ledger.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cases);
    sandbox.write("cases.jsonl", c.cases);
    const auto result = sandbox.run(replay_args("cases.jsonl"));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.out);
  }
  expect_ledger_unchanged(before);
}

TEST_F(Replay, the_model_name_takes_part_in_every_fingerprint) {
  sandbox.write("cases.jsonl", "{\"state\":" + kTicket + ",\"answers\":" + kMockAnswers + "}\n");
  auto args = replay_args("cases.jsonl");
  // The ticket is stored, but under the default model, so the same state asked for under another
  // name is a miss.
  args.insert(args.end(), {"--model", "another"});
  EXPECT_EQ(sandbox.run(args).out, "replay support.route@1: 0/1 hit, 1 miss, 0 mismatch\n");
}

TEST_F(Replay, errors_are_reported_before_anything_is_printed) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::string err;  // exact, or the start of it when it ends in "…"
  };
  // This case alone would print a mismatch, as its answers differ from the stored ones. Placed
  // before a broken line, it shows that the whole file is parsed before any output.
  const std::string good = "{\"state\":" + kTicket + ",\"answers\":{}}\n";
  // A line of spaces is an error, unlike an empty one, and so is text after a complete JSON value.
  const std::vector<Case> cases = {
      {{"replay", "--cases", "cases.jsonl"}, good, "orvex: --schema required\n"},
      {{"replay", "--schema", "nope", "--cases", "cases.jsonl"}, good,
       "orvex: unknown schema \"nope\". Define it in ./orvex.schemas.json or ~/.orvex/schemas/nope.json\n"},
      {{"replay", "--schema", "support.route"}, good, "orvex: --cases <file.jsonl> required\n"},
      {{"replay", "--schema", "support.route", "--cases", "missing.jsonl"}, good,
       "orvex: missing.jsonl: No such file or directory\n"},
      {replay_args("cases.jsonl"), good + "{\n", "orvex: bad jsonl: …"},
      {replay_args("cases.jsonl"), good + "   \n", "orvex: bad jsonl: …"},
      {replay_args("cases.jsonl"), good + "{\"a\":1} x\n", "orvex: bad jsonl: …"},
  };
  const std::string before = sandbox.read(sandbox.data / "ledger.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    sandbox.write("cases.jsonl", c.file);
    const auto result = sandbox.run(c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    if (c.err.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured and not assumed to be
      // 1.
      const std::string start = c.err.substr(0, c.err.size() - std::string("…").size());
      EXPECT_TRUE(result.err.starts_with(start)) << result.err;
      // The first line feed must also be the last character, which keeps the error to a single
      // line.
      EXPECT_TRUE(result.err.ends_with("\n") && result.err.find('\n') == result.err.size() - 1) << result.err;
      // The 1 stands for the line feed: at least one character must follow the fixed start.
      EXPECT_GT(result.err.size(), start.size() + 1) << "the parser's message is missing";
    } else {
      EXPECT_EQ(result.err, c.err);
    }
  }
  expect_ledger_unchanged(before);
}

}  // namespace
}  // namespace orvex
