// explain as a user runs it: the canonical state it prints is the very text
// the fingerprint is computed from (the fingerprint decide reports), every
// redaction step is named with its path, a second state is compared, the
// salt's value never shows, and nothing is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canon/fingerprint.h"
#include "route_fixture.h"
#include "support/redis_server.h"
#include "support/run.h"

namespace orvex {
namespace {

using namespace route_fixture;
using testkit::Sandbox;

// Every rule and every built-in pattern, and a salt.
const std::string kRichSchema = R"({"schemas":[{
  "id": "support.route", "version": 3, "salt": "s3cret-salt",
  "questions": {"queue": {"type": "choice", "options": ["billing", "technical"]}},
  "redaction": {"drop": ["internal"], "mask": ["customer.email"], "lowercase": ["priority"],
                "orderInsensitive": ["tags"], "keep": []}
}]})";

// Runs explain on the s.json the caller has already written to the sandbox, with the extra
// arguments placed after the fixed ones. The checks here are EXPECT because ASSERT needs a
// function returning void, so a failed run still goes on to the parse, where output that is not
// JSON comes back as a null Json.
Json explain_json(const Sandbox& box, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"explain", "--schema", "support.route", "--state", "s.json", "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto result = box.run(args);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  return parse_json(result.out).value_or(Json());
}

// Ties three things together for each state: the canonical text explain prints, the fingerprint it
// prints, and the fingerprint decide reports for the same input. Hashing the printed text here
// proves that it is the hashed input and not a prettier rendering of it.
TEST(Explain, canonical_state_is_the_fingerprinted_text_on_a_table_of_states) {
  Sandbox box;
  box.write("orvex.schemas.json", kRichSchema);
  // Besides ordinary tickets, the table holds numbers at the edge of their formats, top-level
  // values that are not objects, and text that is not JSON, all of which explain must accept. The
  // keys U+1F600 and U+E000 sort one way by UTF-16 units (D83D before E000) and the other way by
  // UTF-8 bytes (EE before F0).
  const std::vector<std::string> states = {
      R"({"text": "hello", "priority": " HIGH ", "tags": ["b", "a"]})",
      R"({"ticket_id": 5, "createdAt": "x", "internal": {"a": 1}, "customer": {"email": "a@b.co", "plan": "Pro"}})",
      R"({"note": "call +1 (555) 123-4567 or write ann@example.com, order 123456789", "amount": 12.50})",
      R"({"n": [1.0, 1e21, -0, 18446744073709551615], "s": "\u00a0 padded \u3000"})",
      R"({"\ud83d\ude00": 1, "\ue000": 2, "nested": {"tags": [[2, 1], [1]]}})",
      R"("just a string with 2024-01-15")",
      R"([3, 2, 1])",
      "not json at all",
      "null",
  };
  for (const std::string& state : states) {
    box.write("s.json", state);
    const Json out = explain_json(box, {});
    const std::string canonical = out.value("canonical", "");
    // The fingerprint input, built here from the printed canonical text.
    EXPECT_EQ(sha256_hex("default\nsupport.route@3\ns3cret-salt\n" + canonical), out.value("fingerprint", ""))
        << state;
    const auto decided = box.run({"decide", "--schema", "support.route", "--state", "s.json", "--json"});
    // The two fallbacks differ on purpose: if neither output had a fingerprint, "?" against ""
    // would still fail instead of passing as equal.
    EXPECT_EQ(parse_json(decided.out).value_or(Json()).value("fingerprint", "?"), out.value("fingerprint", ""))
        << state;
    EXPECT_EQ(out.value("held", ""), "nowhere") << state << ": explain ran before decide";
    // Removes what decide has just stored, so a later state with the same fingerprint would still
    // be reported as held nowhere.
    box.run({"forget", "--schema", "support.route", "--state", "s.json"});
  }
}

// The input triggers each kind of step once, except that the note has two phone numbers, which
// must share one line with the count 2. The expected lines follow the order of the paths,
// customer.email to ticket_id, not the order of the rules in the schema.
TEST(Explain, names_every_step_with_its_path_and_never_the_salt) {
  Sandbox box;
  box.write("orvex.schemas.json", kRichSchema);
  box.write("s.json", R"({"ticket_id": "T-1", "internal": 1, "priority": "HIGH", "tags": ["b", "a"],
                          "customer": {"email": "x", "plan": "Pro"}, "note": "ring 555-123-4567 or 555-765-4321"})");
  const auto result = box.run({"explain", "--schema", "support.route", "--state", "s.json"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The salt goes into the fingerprint, but its text must not appear. Hexadecimal digits contain
  // no "s", so the printed hash can never match this search by accident.
  EXPECT_EQ(result.out.find("s3cret"), std::string::npos);
  const std::string canonical =
      R"({"customer":{"email":"<masked>","plan":"Pro"},"note":"ring <phone> or <phone>","priority":"high","tags":["a","b"]})";
  EXPECT_EQ(result.out,
            "model       default\n"
            "schema      support.route@3\n"
            "salt        applies (its value is not shown)\n"
            "masked      customer.email\n"
            "dropped     internal\n"
            "phone       note (2)\n"
            "lowercased  priority\n"
            "sorted      tags\n"
            "volatile    ticket_id\n"
            "canonical   " + canonical + "\n"
            "fingerprint " + sha256_hex("default\nsupport.route@3\ns3cret-salt\n" + canonical) + "\n"
            "held        nowhere\n");
}

// The id is on the keep list and is still reported as volatile and left out: keeping a name does
// not override the built-in volatile rule. With no salt in the schema, the salt field is false.
TEST(Explain, keep_list_reports_what_it_kept_and_left_out) {
  Sandbox box;
  box.write("orvex.schemas.json", R"({"schemas":[{"id": "support.route", "version": 1,
                                       "questions": {"q": {"type": "score", "levels": [1, 2]}},
                                       "redaction": {"keep": ["plan", "id"]}}]})");
  box.write("s.json", R"({"id": 1, "plan": "x", "other": 2})");
  const Json out = explain_json(box, {});
  EXPECT_EQ(out["canonical"], R"({"plan":"x"})");
  EXPECT_EQ(out["salt"], false);
  EXPECT_EQ(out["steps"], Json::parse(R"([{"action":"volatile","path":"id"},{"action":"not kept","path":"other"},
                                         {"action":"kept","path":"plan"}])"));
}

TEST(Explain, against_shows_the_first_difference_or_the_same_decision) {
  Sandbox box;
  write_schema(box);
  box.write("s.json", kTicket);
  // One second state to compare with the ticket in s.json, covering an equal decision, a changed
  // value, a key missing from the second state and a key missing from the first.
  struct Case {
    std::string second;
    std::string last_lines;  // what follows "held" in the text form
  };
  const std::vector<Case> cases = {
      {kSameTicketOtherIds, "same decision\n"},
      {R"({"text": "You charged my card once", "email": "x"})",
       "first difference at text: \"You charged my card twice\" \u2192 \"You charged my card once\"\n"},
      {R"({"email": "x"})", "first difference at text: \"You charged my card twice\" \u2192 (absent)\n"},
      {R"({"text": "You charged my card twice", "email": "x", "extra": [1]})",
       "first difference at extra: (absent) \u2192 [1]\n"},
  };
  for (const Case& c : cases) {
    box.write("t.json", c.second);
    const auto result = box.run({"explain", "--schema", "support.route", "--state", "s.json", "--against", "t.json"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto held = result.out.find("held        nowhere\nagainst     ");
    ASSERT_NE(held, std::string::npos) << result.out;
    // 32 is the length of the text just found: 20 for the held line with its newline and 12 for
    // the padded "against" label. What is left starts at the second state's fingerprint.
    const std::string after = result.out.substr(held + 32);
    // Skips the 64 hex digits of the SHA-256 and the one character after them.
    EXPECT_EQ(after.substr(65), c.last_lines) << c.second;
  }
  box.write("t.json", R"({"tags": [1, 2], "text": "a"})");
  box.write("s.json", R"({"tags": [1, 3], "text": "a"})");
  const Json out = explain_json(box, {"--against", "t.json"});
  EXPECT_EQ(out["same"], false);
  // "first" comes from the --state file and "second" from the --against file. Array positions
  // count from zero, so [1, 3] against [1, 2] differs at tags[1].
  EXPECT_EQ(out["difference"], Json::parse(R"({"path":"tags[1]","first":"3","second":"2"})"));
  EXPECT_NE(out["against"]["fingerprint"], out["fingerprint"]);
}

TEST(Explain, writes_nothing_and_says_where_the_decision_is_held) {
  Sandbox box;
  write_schema(box);
  box.write("s.json", kTicket);
  explain_json(box, {});
  EXPECT_FALSE(std::filesystem::exists(box.data / "ledger.log"));
  box.run({"decide", "--schema", "support.route", "--state", "s.json"});
  const std::string before = box.read(box.data / "ledger.log");
  EXPECT_EQ(explain_json(box, {}).value("held", ""), "ledger");
  EXPECT_EQ(box.read(box.data / "ledger.log"), before);
  // The explain run above found the decision in the ledger, yet that lookup must not count as a
  // hit.
  EXPECT_EQ(stats_figure(box, "hits"), "0");
}

TEST(Explain, a_decision_only_the_shared_tier_holds_is_shown_there_and_not_taken) {
  testkit::RedisServer redis;
  Sandbox first, second;
  // Iterates over pointers so that the settings reach the two sandboxes themselves. They share one
  // Redis server but keep separate data directories.
  for (Sandbox* box : {&first, &second}) {
    write_schema(*box);
    box->write("s.json", kTicket);
    box->env["ORVEX_SHARED"] = redis.address();
    box->deadline = std::chrono::seconds(60);
  }
  first.run({"decide", "--schema", "support.route", "--state", "s.json"});
  EXPECT_EQ(explain_json(second, {}).value("held", ""), "shared tier");
  EXPECT_FALSE(std::filesystem::exists(second.data / "ledger.log"));  // looked at, not copied
  // Without the shared address the second sandbox has only its own data to look in, so "nowhere"
  // confirms that the earlier answer came from Redis and left no local copy.
  second.env.erase("ORVEX_SHARED");
  EXPECT_EQ(explain_json(second, {}).value("held", ""), "nowhere");
}

// The schema and s.json are valid, so each failure can come only from the arguments listed.
TEST(Explain, bad_arguments_fail_before_any_work) {
  Sandbox box;
  write_schema(box);
  box.write("s.json", kTicket);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"explain", "--state", "s.json"}, "orvex: --schema required\n"},
      {{"explain", "--schema", "support.route"}, "orvex: --state <file|-> required\n"},
      {{"explain", "--schema", "support.route", "--state", "s.json", "--against"}, "orvex: --against <file> required\n"},
      {{"explain", "--schema", "support.route", "--state", "-", "--against", "-"},
       "orvex: --state and --against cannot both read standard input\n"},
      {{"explain", "--schema", "support.route", "--state", "s.json", "--against", "missing.json"},
       "orvex: missing.json: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const auto result = box.run(c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(box.data / "ledger.log"));
}

}  // namespace
}  // namespace orvex
