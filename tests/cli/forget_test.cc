// forget as a user runs it: what each selector forgets, the summary and exit
// codes, the bad arguments that change nothing, every reader of the data
// directory finding the decision gone (and the shared tier, on a real
// redis-server), and a decision added back being answered again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "route_fixture.h"
#include "support/redis_server.h"
#include "support/run.h"

namespace orvex {
namespace {

using namespace route_fixture;
using testkit::RedisServer;
using testkit::RunResult;
using testkit::Sandbox;

// Runs the program in throwaway sandboxes and judges it by exit code, both output streams and what
// later commands still find. `on` builds the argument list shared by recall, decide and forget, so
// that these commands name the same decision. The local tests start from Decided, which has three
// decisions stored; the shared-tier tests start from Machine, which has input files, a Redis
// address and no decision yet. Within a test the order of runs matters, because each command sees
// the data directory as the one before left it.
std::vector<std::string> on(const std::string& command, const std::string& state = "ticket.json") {
  return {command, "--schema", "support.route", "--state", state};
}

// Three decisions: the ticket and another one under the default model, and
// the ticket under the model m2.
struct Decided : Sandbox {
  // `ticket` and `ticket_m2` come from the same state file and still differ, because the model is
  // part of what a decision is found by. That is what lets a test forget one and keep the other.
  std::string ticket, other, ticket_m2;
  // The schema and both state files have to be in place before the decide runs, which name them.
  Decided() {
    write_schema(*this);
    write("ticket.json", kTicket);
    write("other.json", kOtherTicket);
    ticket = decide_fingerprint(*this, "ticket.json");
    other = decide_fingerprint(*this, "other.json");
    ticket_m2 = decide_fingerprint(*this, "ticket.json", {"--model", "m2"});
  }
  // Exit code 0 from recall is a hit; a miss exits 3, and a failure of another kind counts as not
  // answered too. A hit found here is counted in the statistics, so a test that checks the `hits`
  // figure must reckon with earlier calls.
  bool answered(const std::string& state, const std::string& model = "default") const {
    auto args = on("recall", state);
    args.insert(args.end(), {"--model", model});
    return run(args).exit_code == 0;
  }
  // Reads the log from disk at each call, so a test can hold an earlier text against the present
  // one.
  std::string ledger() const { return read(data / "ledger.log"); }
};

TEST(Forget, each_selector_forgets_what_it_names_and_nothing_else) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // {"fp"} stands for the ticket's fingerprint
    std::string out;
    int exit_code;
    bool ticket, other, ticket_m2;  // still answered afterwards
  };
  // Without --model, --state selects the decision of the default model alone, while --all takes in
  // all models: 3 decisions for the whole schema, 1 once m2 is named. A selector that matches
  // nothing is told apart from a success by exit code 3, and from an error by its empty error
  // output.
  const std::vector<Case> cases = {
      {"state", on("forget"), "forgot 1 decision(s)\n", 0, false, true, true},
      {"state and model", {"forget", "--schema", "support.route", "--state", "ticket.json", "--model", "m2"},
       "forgot 1 decision(s)\n", 0, true, true, false},
      {"fingerprint", {"forget", "--fingerprint", "fp"}, "forgot 1 decision(s)\n", 0, false, true, true},
      {"whole schema", {"forget", "--schema", "support.route", "--all"}, "forgot 3 decision(s)\n", 0, false, false,
       false},
      {"schema of one model", {"forget", "--schema", "support.route@1", "--all", "--model", "m2"},
       "forgot 1 decision(s)\n", 0, true, true, false},
      {"another version", {"forget", "--schema", "support.route@2", "--all"}, "nothing to forget\n", 3, true, true,
       true},
      {"another schema", {"forget", "--schema", "billing.kind", "--all"}, "nothing to forget\n", 3, true, true, true},
  };
  for (const Case& c : cases) {
    // A fresh box for each case: the whole-schema case empties its ledger, and the cases after it
    // would find nothing to forget.
    Decided box;
    // The table is const and was built before this box decided anything, so the real fingerprint
    // is put into a copy.
    std::vector<std::string> args = c.args;
    for (std::string& word : args) {
      if (word == "fp") word = box.ticket;
    }
    const RunResult result = box.run(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    // The three recalls check what is left as well as what is gone, so a selector that takes too
    // much fails here even if its count looks right.
    EXPECT_EQ(box.answered("ticket.json"), c.ticket) << c.name;
    EXPECT_EQ(box.answered("other.json"), c.other) << c.name;
    EXPECT_EQ(box.answered("ticket.json", "m2"), c.ticket_m2) << c.name;
  }
}

TEST(Forget, json_form_lists_the_fingerprints_forgotten) {
  Decided box;
  // The same arguments are run twice. The second run finds nothing and still prints a JSON object,
  // with an empty list and 0, where the plain form prints "nothing to forget"; the exit code is 3
  // in both forms.
  auto args = on("forget");
  args.push_back("--json");
  const RunResult first = box.run(args);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, R"({"fingerprints":[")" + box.ticket + R"("],"forgot":1})" "\n");
  const RunResult again = box.run(args);
  EXPECT_EQ(again.exit_code, 3);
  EXPECT_EQ(again.out, R"({"fingerprints":[],"forgot":0})" "\n");
}

TEST(Forget, bad_arguments_are_refused_and_change_nothing) {
  Decided box;
  // Taken after the three decisions, so a refused command that added or removed a line would show
  // in the comparison at the end.
  const std::string before = box.ledger();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string bad_fingerprint = "orvex: --fingerprint needs 64 lower-case hexadecimal digits\n";
  // The fingerprints of 63 and 65 digits sit on either side of the required 64. The other two have
  // the right length and fail on a capital letter and on "g". Where a fingerprint is combined with
  // --schema it is a real one, so the refusal can be due to the combination only.
  const std::vector<Case> cases = {
      {{"forget"}, "orvex: nothing selected: give --schema <id[@v]> --state <file|->, --fingerprint <fingerprint> or "
                   "--schema <id> --all\n"},
      {{"forget", "--fingerprint"}, bad_fingerprint},
      {{"forget", "--fingerprint", "abc"}, bad_fingerprint},
      {{"forget", "--fingerprint", std::string(63, 'a')}, bad_fingerprint},
      {{"forget", "--fingerprint", std::string(65, 'a')}, bad_fingerprint},
      {{"forget", "--fingerprint", std::string(64, 'A')}, bad_fingerprint},
      {{"forget", "--fingerprint", std::string(63, 'a') + "g"}, bad_fingerprint},
      {{"forget", "--all"}, "orvex: --all needs --schema <id[@v]>\n"},
      {{"forget", "--all", "--state", "ticket.json"}, "orvex: --all needs --schema <id[@v]>\n"},
      {{"forget", "--schema", "support.route", "--all", "--state", "ticket.json"},
       "orvex: --all forgets every decision of the schema: leave out --state\n"},
      {{"forget", "--fingerprint", box.ticket, "--schema", "support.route"},
       "orvex: --fingerprint selects one decision on its own: leave out --schema, --state and --all\n"},
      {{"forget", "--schema", "support.route@x", "--all"},
       "orvex: --schema support.route@x: \"x\" is not a schema version\n"},
      {{"forget", "--schema", "support.route"}, "orvex: --state <file|-> required\n"},
      {{"forget", "--state", "ticket.json"}, "orvex: --schema required\n"},
      {{"forget", "--schema", "support.route", "--state", "missing.json"},
       "orvex: missing.json: No such file or directory\n"},
  };
  // One box serves the whole table, since no case may change it; the ledger is compared once,
  // after the last.
  for (const Case& c : cases) {
    const RunResult result = box.run(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.err;
    EXPECT_EQ(result.out, "") << c.err;
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(box.ledger(), before);
}

TEST(Forget, gone_for_every_reader_of_the_data_directory) {
  Decided box;
  box.run(on("recall"));  // one hit, which stays in the totals
  ASSERT_EQ(box.run(on("forget")).exit_code, 0);

  // A miss shows the first 12 digits of the fingerprint and an ellipsis.
  EXPECT_EQ(box.run(on("recall")).out, "miss " + box.ticket.substr(0, 12) + "\u2026\n");
  EXPECT_EQ(box.ledger().find(box.ticket), std::string::npos);  // a build that skips the forget line finds nothing
  // With ledger.idx gone, the next recalls must work from the rest of the data directory, so the
  // decision has to be absent there as well.
  std::filesystem::remove(box.data / "ledger.idx");
  EXPECT_FALSE(box.answered("ticket.json"));
  EXPECT_TRUE(box.answered("other.json"));
  // Three decisions were made and one was forgotten.
  EXPECT_EQ(stats_figure(box, "decisions"), "2");
  EXPECT_EQ(stats_figure(box, "hits"), "2");  // the recall before the forget, and the one of other.json

  box.write("known.jsonl", std::string(R"({"state": )") + kTicket + R"(, "answers": {"queue": "billing"}})" "\n");
  // The case holds the ticket's own state, so it would hit if the decision were left. It counts as
  // a miss and not as a mismatch, because there is no stored answer to compare.
  const RunResult replay = box.run({"replay", "--schema", "support.route", "--cases", "known.jsonl"});
  EXPECT_EQ(replay.out, "replay support.route@1: 0/1 hit, 1 miss, 0 mismatch\n");

  ASSERT_EQ(box.run({"publish"}).exit_code, 0);
  const std::string bundle = box.read(box.data / "shared" / "support.route.orvex.json");
  // Finding the other decision proves that the bundle has content, which gives the absence of the
  // ticket its meaning.
  EXPECT_NE(bundle.find(box.other), std::string::npos);
  EXPECT_EQ(bundle.find(box.ticket), std::string::npos);
}

TEST(Forget, a_decision_added_back_is_answered_again) {
  Decided box;
  ASSERT_EQ(box.run(on("forget")).exit_code, 0);
  box.write("known.jsonl", std::string(R"({"state": )") + kTicket + R"(, "answers": {"queue": "sales"}})" "\n");
  // Seeds a decision from the case file. Its answer "sales" and the source "published" show that
  // the recall below reads this new decision and not the one forgotten.
  ASSERT_EQ(box.run({"publish", "--cases", "known.jsonl", "--schema", "support.route"}).exit_code, 0);
  const RunResult recalled = box.run(on("recall"));
  EXPECT_EQ(recalled.exit_code, 0);
  EXPECT_EQ(recalled.out, "HIT published\n{\"queue\":\"sales\"}\n");

  // A bundle made before the forget brings it back too, as a new decision.
  ASSERT_EQ(box.run({"publish"}).exit_code, 0);
  // Copied while the bundle still holds the decision, and under another name, so that it can be
  // added after the forget.
  box.write("b.orvex.json", box.read(box.data / "shared" / "support.route.orvex.json"));
  ASSERT_EQ(box.run(on("forget")).exit_code, 0);
  // The miss must be seen first; without it, the hit after `add` would not prove that the bundle
  // brought the decision back.
  ASSERT_EQ(box.run(on("recall")).exit_code, 3);
  const RunResult added = box.run({"add", "b.orvex.json"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(box.run(on("recall")).exit_code, 0);

  // And decide asks anew once it is forgotten again.
  ASSERT_EQ(box.run(on("forget")).exit_code, 0);
  EXPECT_EQ(box.run(on("decide")).out, "miss mock  conf=0.9\n" + kMockAnswers + "\n");
}

// A machine of a fleet sharing one tier.
struct Machine : Sandbox {
  // Nothing is decided here, so a machine's own store starts empty and its first hit has to come
  // from the shared tier.
  explicit Machine(const std::string& address) {
    write_schema(*this);
    write("ticket.json", kTicket);
    env["ORVEX_SHARED"] = address;
    deadline = std::chrono::seconds(60);
  }
};

TEST(Forget, shared_tier_forgets_too_so_no_machine_brings_it_back) {
  RedisServer redis;
  Machine first(redis.address());
  Machine second(redis.address());
  const std::string fingerprint = decide_fingerprint(first, "ticket.json");
  ASSERT_EQ(second.run(on("recall")).exit_code, 0);  // taken from the tier

  // The first machine holds the decision and so does the tier, which gives one forgotten locally
  // and one deleted from the tier.
  const RunResult forgot = first.run(on("forget"));
  EXPECT_EQ(forgot.exit_code, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "forgot 1 decision(s)\nshared tier: 1 deleted\n");
  EXPECT_EQ(redis.command({"EXISTS", "orvex:decision:" + fingerprint}), "(integer) 0");
  EXPECT_NE(first.run(on("recall")).exit_code, 0);

  // The second machine still holds its own copy: forgetting by fingerprint
  // there finds the tier already empty.
  auto json = on("forget");
  json.push_back("--json");
  const RunResult there = second.run(json);
  // `forgot` counts this machine's copy and `shared` what the tier deleted: 1 and 0, as the first
  // machine had already emptied the tier.
  EXPECT_EQ(there.out, R"({"fingerprints":[")" + fingerprint + R"("],"forgot":1,"shared":0})" "\n");
  // A machine that never saw the decision could get it from the tier alone, so its miss shows that
  // the second machine did not write its copy back.
  Machine third(redis.address());
  EXPECT_EQ(third.run(on("recall")).exit_code, 3);
}

TEST(Forget, shared_tier_down_is_a_warning_and_the_local_forget_stands) {
  RedisServer redis;
  Machine box(redis.address());
  decide_fingerprint(box, "ticket.json");
  // Stopped only after the decide, so that there is a local decision to forget.
  redis.kill();
  const RunResult result = box.run(on("forget"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "forgot 1 decision(s)\n");
  EXPECT_TRUE(result.err.starts_with("orvex: warning: shared tier not reached, its copies stay: ")) << result.err;
  // The first line break is also the last character, so the warning is a single line; the check
  // above has made sure that there is text at all.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);
  // Without the address recall looks at the local store alone, which must have lost the decision
  // although the tier was down.
  box.env.erase("ORVEX_SHARED");
  EXPECT_EQ(box.run(on("recall")).exit_code, 3);
}

}  // namespace
}  // namespace orvex
