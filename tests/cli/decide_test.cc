// decide and recall as a user runs them: exact output in text and JSON form,
// exit codes, what the ledger counts, and the errors reported before any work.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_http.h"
#include "route_fixture.h"
#include "support/run.h"

namespace orvex {
namespace {

using namespace route_fixture;
using testkit::FakeHttpServer;
using testkit::Sandbox;
using testkit::ScriptedReply;

// Runs decide and recall inside a sandbox and checks their exit codes, output and error text. A
// decide that finds nothing in the ledger asks the backend and stores the answer under a
// fingerprint, which depends on the redacted state and the model name; recall only looks that
// fingerprint up. Many tests therefore fill the ledger with decide and use a recall hit as proof
// that two inputs share a fingerprint. Exit code 0 means an answer, 3 a recall miss and 2 an
// error. Every sandbox starts with an empty ledger, so its counts start at zero.
const std::string kHint =
    "no decision backend reachable. Point ORVEX_LOCAL_URL at your model, set ORVEX_BACKEND=zarn "
    "(with ZARN_API_KEY), or =mock to try it out. (recall/use never need a backend.)";

// Serves recall too, as both commands take the same options. The state is a file name in the
// sandbox, or "-" for standard input; callers append --json or --model themselves.
std::vector<std::string> decide_args(const std::string& command, const std::string& state) {
  return {command, "--schema", "support.route", "--state", state};
}

// The length test is needed as well as the search: an empty text holds no wrong character and
// would pass the search alone.
bool is_fingerprint(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Both runs share one sandbox, so the second finds what the first stored. The text form pads HIT
// with an extra space to the width of miss, which keeps the source names in one column.
TEST(Decide, first_asks_the_backend_then_answers_from_the_ledger) {
  Sandbox sandbox;
  write_schema(sandbox);
  sandbox.write("ticket.json", kTicket);

  const auto first = sandbox.run(decide_args("decide", "ticket.json"));
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, "miss mock  conf=0.9\n" + kMockAnswers + "\n");

  const auto second = sandbox.run(decide_args("decide", "ticket.json"));
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, "HIT  mock  conf=0.9\n" + kMockAnswers + "\n");
}

TEST(Decide, json_form_reports_cached_and_hit_alike) {
  Sandbox sandbox;
  write_schema(sandbox);
  sandbox.write("ticket.json", kTicket);
  auto args = decide_args("decide", "ticket.json");
  args.push_back("--json");

  const auto first = sandbox.run(args);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto parsed = parse_json(first.out);
  // Must be an ASSERT, because the next line dereferences the optional and reads the member.
  ASSERT_TRUE(parsed && parsed->contains("fingerprint")) << first.out;
  // The value cannot be known beforehand, so it is taken from the output and put back into the
  // full expected line. That still fixes the order of the members and the absence of spaces.
  const std::string fpr = (*parsed)["fingerprint"].get<std::string>();
  EXPECT_TRUE(is_fingerprint(fpr)) << fpr;
  EXPECT_EQ(first.out, R"({"answers":)" + kMockAnswers + R"(,"cached":false,"confidence":0.9,"fingerprint":")" +
                           fpr + R"(","hit":false,"source":"mock"})" + "\n");

  // The same fingerprint is expected again; only cached and hit may change between the two runs.
  const auto second = sandbox.run(args);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, R"({"answers":)" + kMockAnswers + R"(,"cached":true,"confidence":0.9,"fingerprint":")" +
                            fpr + R"(","hit":true,"source":"mock"})" + "\n");
}

// Recall's output is leaner than decide's: one space and no confidence in the text form, and
// neither cached nor confidence in the JSON form.
TEST(Recall, hits_what_decide_stored_and_counts_the_hit) {
  Sandbox sandbox;
  write_schema(sandbox);
  sandbox.write("ticket.json", kTicket);
  const std::string fpr = decide_fingerprint(sandbox, "ticket.json");

  const auto text = sandbox.run(decide_args("recall", "ticket.json"));
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, "HIT mock\n" + kMockAnswers + "\n");

  auto json_args = decide_args("recall", "ticket.json");
  json_args.push_back("--json");
  const auto json = sandbox.run(json_args);
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out, R"({"answers":)" + kMockAnswers + R"(,"fingerprint":")" + fpr +
                          R"(","hit":true,"source":"mock"})" + "\n");

  // The two hits are the two recalls above. The single miss belongs to the decide that filled the
  // ledger, so a decide counts its own lookup too.
  EXPECT_EQ(stats_figure(sandbox, "hits"), "2");
  EXPECT_EQ(stats_figure(sandbox, "misses"), "1");
}

// A miss is not an error: standard error stays empty and the JSON form still gives the
// fingerprint, without answers or source.
TEST(Recall, miss_exits_three_and_is_counted) {
  Sandbox sandbox;
  write_schema(sandbox);
  sandbox.write("ticket.json", kTicket);

  auto json_args = decide_args("recall", "ticket.json");
  json_args.push_back("--json");
  const auto json = sandbox.run(json_args);
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_EQ(json.err, "");
  const auto parsed = parse_json(json.out);
  ASSERT_TRUE(parsed && parsed->contains("fingerprint")) << json.out;
  const std::string fpr = (*parsed)["fingerprint"].get<std::string>();
  EXPECT_TRUE(is_fingerprint(fpr)) << fpr;
  EXPECT_EQ(json.out, R"({"fingerprint":")" + fpr + R"(","hit":false})" + "\n");

  const auto text = sandbox.run(decide_args("recall", "ticket.json"));
  EXPECT_EQ(text.exit_code, 3);
  EXPECT_EQ(text.err, "");
  // The text form shows only the first 12 of the 64 digits, followed by an ellipsis.
  EXPECT_EQ(text.out, "miss " + fpr.substr(0, 12) + "…\n");

  // Read before the last recall of this test, which would raise the misses to 3.
  EXPECT_EQ(stats_figure(sandbox, "misses"), "2");
  EXPECT_EQ(stats_figure(sandbox, "decisions"), "0");
  // recall never asks a backend, so nothing was stored by the misses.
  EXPECT_EQ(sandbox.run(decide_args("recall", "ticket.json")).exit_code, 3);
}

TEST(Decide, redacted_fields_do_not_change_the_fingerprint) {
  Sandbox sandbox;
  write_schema(sandbox);
  sandbox.write("a.json", kTicket);
  sandbox.write("b.json", kSameTicketOtherIds);
  sandbox.write("c.json", kOtherTicket);

  // Whichever of the two runs first stores the decision, and the other finds it. The recall that
  // follows therefore hits for b.json in either order.
  EXPECT_EQ(decide_fingerprint(sandbox, "a.json"), decide_fingerprint(sandbox, "b.json"));
  EXPECT_EQ(sandbox.run(decide_args("recall", "b.json")).out, "HIT mock\n" + kMockAnswers + "\n");
  // A different text is a different decision.
  EXPECT_EQ(sandbox.run(decide_args("recall", "c.json")).exit_code, 3);
}

TEST(Decide, the_model_name_is_part_of_the_fingerprint) {
  Sandbox sandbox;
  write_schema(sandbox);
  sandbox.write("ticket.json", kTicket);
  const std::string under_a = decide_fingerprint(sandbox, "ticket.json", {"--model", "zarn-a"});

  // The same state under another model must miss. These arguments are used again at the end, while
  // ORVEX_MODEL still names zarn-a: if the variable won over the option, that run would hit.
  auto recall_b = decide_args("recall", "ticket.json");
  recall_b.insert(recall_b.end(), {"--model", "zarn-b"});
  const auto miss = sandbox.run(recall_b);
  EXPECT_EQ(miss.exit_code, 3);
  // The exit code alone would not show why the lookup failed; the printed prefix shows that the
  // fingerprint itself has changed.
  EXPECT_NE(miss.out, "miss " + under_a.substr(0, 12) + "…\n");

  // ORVEX_MODEL names the same model as --model.
  sandbox.env["ORVEX_MODEL"] = "zarn-a";
  // No --model is given here, so a hit is possible only if the variable leads to the same
  // fingerprint as the option did.
  EXPECT_EQ(sandbox.run(decide_args("recall", "ticket.json")).exit_code, 0);
  // --model wins over ORVEX_MODEL.
  EXPECT_EQ(sandbox.run(recall_b).exit_code, 3);
}

TEST(Decide, state_on_standard_input_equals_the_same_text_in_a_file) {
  // Covers a JSON object, text that is not JSON, an empty state, and JSON with a line feed after
  // it.
  const std::vector<std::string> texts = {kTicket, "hello", "", "[1, 2.50, {\"b\": 1, \"a\": 2}]\n"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Sandbox sandbox;
    write_schema(sandbox);
    sandbox.write("state.txt", text);
    const std::string from_file = decide_fingerprint(sandbox, "state.txt");

    auto args = decide_args("recall", "-");
    args.push_back("--json");
    // Recall stores nothing, so a hit here can come only from the decide that read the file. Each
    // text has a fresh sandbox, which rules out a hit left by an earlier one.
    const auto from_stdin = sandbox.run(args, text);
    EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.out;
    EXPECT_NE(from_stdin.out.find(from_file), std::string::npos) << from_stdin.out;
  }
}

TEST(Decide, state_with_bytes_after_the_document_is_a_string_state) {
  using namespace std::string_literals;
  Sandbox sandbox;
  write_schema(sandbox);
  sandbox.write("object.json", R"({"a":1})");
  // The s suffix makes a std::string of the full literal length. Without it the text would be
  // taken as a C string and end at the zero byte, leaving just the valid object.
  sandbox.write("nul_then_garbage.json", "{\"a\":1}\0garbage"s);
  // The same text as a JSON string: what a state that is not JSON is taken as.
  sandbox.write("as_string.json", R"("{\"a\":1}\u0000garbage")");

  const std::string object = decide_fingerprint(sandbox, "object.json");
  const std::string nul_then_garbage = decide_fingerprint(sandbox, "nul_then_garbage.json");
  // A reader that stopped at the zero byte would see {"a":1} and give both states one fingerprint.
  // The next check shows that the whole text, zero byte included, is taken as a string.
  EXPECT_NE(nul_then_garbage, object);
  EXPECT_EQ(nul_then_garbage, decide_fingerprint(sandbox, "as_string.json"));

  auto args = decide_args("recall", "-");
  args.push_back("--json");
  const auto from_stdin = sandbox.run(args, "{\"a\":1}\0garbage"s);
  EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
  EXPECT_NE(from_stdin.out.find(nul_then_garbage), std::string::npos) << from_stdin.out;
}

TEST(Decide, argument_errors_come_first_and_print_nothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The rows also fix the order of the checks: a missing --schema is reported before a missing
  // --state, and in the last row, where both the schema and the state file are unknown, the schema
  // is named.
  const std::vector<Case> cases = {
      {{"--state", "ticket.json"}, "orvex: --schema required\n"},
      {{}, "orvex: --schema required\n"},
      {{"--state", "ticket.json", "--schema"}, "orvex: --schema required\n"},
      {{"--schema", "support.route"}, "orvex: --state <file|-> required\n"},
      {{"--schema", "support.route", "--state", "missing.json"}, "orvex: missing.json: No such file or directory\n"},
      {{"--schema", "nope", "--state", "missing.json"},
       "orvex: unknown schema \"nope\". Define it in ./orvex.schemas.json or ~/.orvex/schemas/nope.json\n"},
  };
  for (const std::string command : {"decide", "recall"}) {
    for (const Case& c : cases) {
      Sandbox sandbox;
      write_schema(sandbox);
      sandbox.write("ticket.json", kTicket);
      std::vector<std::string> args{command};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // In the row that ends in --schema this word comes right after it. The expected error shows
      // that --json is not taken as the schema's name.
      args.push_back("--json");
      SCOPED_TRACE(command + " " + c.err);
      const auto result = sandbox.run(args);
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.err);
      // The absent ledger shows that the command gave up before it counted a miss or stored
      // anything.
      EXPECT_FALSE(std::filesystem::exists(sandbox.data / "ledger.log"));
    }
  }
}

TEST(Decide, unreachable_local_backend_fails_with_the_hint_and_keeps_the_miss) {
  Sandbox sandbox;
  write_schema(sandbox);
  sandbox.write("ticket.json", kTicket);
  sandbox.env["ORVEX_BACKEND"] = "local";
  // A port from free_port is meant to have no listener, so the connection fails without leaving
  // the machine.
  sandbox.env["ORVEX_LOCAL_URL"] = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/v1/decide";

  // With --json the error is the same plain text on standard error, and standard output stays
  // empty.
  for (const bool json : {false, true}) {
    auto args = decide_args("decide", "ticket.json");
    if (json) args.push_back("--json");
    const auto result = sandbox.run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("orvex: local backend: ")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n" + kHint + "\n")) << result.err;
    // One line for the failure and one for the hint. The system's own wording in between is left
    // open, but it may not spill over into more lines.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
  }
  // Each of the two failed runs counted its miss before the backend was asked. No decision was
  // stored, so the recall below still misses.
  EXPECT_EQ(stats_figure(sandbox, "misses"), "2");
  EXPECT_EQ(stats_figure(sandbox, "decisions"), "0");
  EXPECT_EQ(sandbox.run(decide_args("recall", "ticket.json")).exit_code, 3);
}

// The confidence is written as the shortest decimal that reads back the same,
// never in exponent form, with no point for whole numbers, and "—" when absent.
TEST(Decide, confidence_text_forms) {
  struct Case {
    std::string reply;
    std::string conf_text;
    // The expected member of the JSON output, compared as a value and not as text; null stands for
    // an absent confidence.
    Json conf_json;
  };
  // Among several answers the lowest confidence counts, and answers without one are ignored: 0.8,
  // 0.3 and a plain "x" give 0.3. The 21-digit integer does not fit a double exactly, so its
  // shortest form is 12345678901234568 filled up with zeros to 123456789012345680000.
  const std::vector<Case> cases = {
      {R"({"answers":{"q":{"confidence":0.25}}})", "0.25", 0.25},
      {R"({"answers":{"q":{"confidence":1}}})", "1", 1.0},
      {R"({"answers":{"q":{"confidence":1e-7}}})", "0.0000001", 1e-7},
      {R"({"answers":{"q":{"confidence":1e21}}})", "1000000000000000000000", 1e21},
      {R"({"answers":{"q":{"confidence":1e25}}})", "10000000000000000000000000", 1e25},
      {R"({"answers":{"q":{"confidence":1.5e30}}})", "1500000000000000000000000000000", 1.5e30},
      {R"({"answers":{"q":{"confidence":123456789012345678901}}})", "123456789012345680000", 123456789012345678901.0},
      {R"({"answers":{"q":{"confidence":0.1}}})", "0.1", 0.1},
      {R"({"answers":{"q":{"confidence":-2.5e-10}}})", "-0.00000000025", -2.5e-10},
      {R"({"answers":{"a":{"confidence":0.8},"b":{"confidence":0.3},"c":"x"}})", "0.3", 0.3},
      {R"({"answers":{"q":"yes"}})", "—", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // A new server for every case, so the request count checked at the end covers only this case's
    // two runs.
    FakeHttpServer backend;
    backend.reply("POST", "/v1/decide", ScriptedReply{200, c.reply});
    Sandbox sandbox;
    write_schema(sandbox);
    sandbox.write("ticket.json", kTicket);
    sandbox.env["ORVEX_BACKEND"] = "local";
    sandbox.env["ORVEX_LOCAL_URL"] = backend.url("/v1/decide");
    // The parsed document is a temporary that lives until the end of this statement, so the member
    // found in it has to be turned into text here and not kept as an iterator.
    const std::string answers = compact(*parse_json(c.reply)->find("answers"));

    const auto text = sandbox.run(decide_args("decide", "ticket.json"));
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, "miss local  conf=" + c.conf_text + "\n" + answers + "\n");

    // This second decide is answered from the ledger, so the checks below also show that
    // confidence and answers come back from storage with their values unchanged, the very large
    // and very small numbers included.
    auto args = decide_args("decide", "ticket.json");
    args.push_back("--json");
    const auto json = sandbox.run(args);
    EXPECT_EQ(json.exit_code, 0) << json.err;
    const auto parsed = parse_json(json.out);
    ASSERT_TRUE(parsed && parsed->is_object()) << json.out;
    EXPECT_EQ((*parsed)["cached"], true);
    EXPECT_EQ((*parsed)["confidence"], c.conf_json) << json.out;
    EXPECT_EQ((*parsed)["answers"], *parse_json(c.reply)->find("answers"));
    EXPECT_EQ(backend.requests().size(), 1u);  // the second decide came from the ledger
  }
}

// A model name with a line feed would make the fingerprint input ambiguous;
// every command that uses a model refuses it before any work.
TEST(Decide, model_with_a_line_feed_is_refused_before_any_work) {
  // The name can arrive by option or by variable, and both ways must be refused. The last row, a
  // lone line feed, shows that it is not trimmed to an empty name and accepted.
  const struct {
    std::vector<std::string> extra_args;
    // When nullopt, ORVEX_MODEL is not set by the test.
    std::optional<std::string> variable;
  } cases[] = {
      {{"--model", "m\na@1"}, std::nullopt},
      {{}, "m\na@1"},
      {{}, "\n"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"decide", "recall"}) {
      SCOPED_TRACE(command);
      Sandbox sandbox;
      write_schema(sandbox);
      sandbox.write("ticket.json", kTicket);
      if (c.variable) sandbox.env["ORVEX_MODEL"] = *c.variable;
      auto args = decide_args(command, "ticket.json");
      args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
      const auto result = sandbox.run(args);
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "orvex: the model name may not contain a line feed\n");
      EXPECT_FALSE(std::filesystem::exists(sandbox.data / "ledger.log"));
    }
  }
}

TEST(Decide, a_model_variable_that_is_not_utf8_is_named_not_dropped) {
  Sandbox sandbox;
  write_schema(sandbox);
  sandbox.write("ticket.json", kTicket);
  // In UTF-8 the byte E8 opens a three-byte sequence, but the letter l cannot continue one, so the
  // value is invalid. Ignoring it would look the state up under a different model without a word,
  // hence the error that names the variable.
  sandbox.env["ORVEX_MODEL"] = "mod\xe8le";
  const auto result = sandbox.run(decide_args("decide", "ticket.json"));
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "orvex: ORVEX_MODEL is set but is not valid UTF-8 text\n");
}

// A decision the backend was paid for is still answered when the data
// directory cannot hold a ledger, and one line says it was not kept.
TEST(Decide, a_data_directory_that_cannot_hold_the_ledger_is_reported_not_hidden) {
  const struct {
    const char* name;
    std::string data_dir;  // below the sandbox
    std::string reason;
    bool needs_permissions;
  } cases[] = {
      {"a regular file", "plain-file", "Not a directory", false},
      {"below a regular file", "plain-file/below", "Not a directory", false},
      {"a read-only directory", "read-only", "Permission denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Permission bits do not hold root back, so the read-only case would not fail as expected when
    // the tests run as root.
    if (c.needs_permissions && ::geteuid() == 0) continue;  // root writes anyway
    Sandbox sandbox;
    write_schema(sandbox);
    sandbox.write("ticket.json", kTicket);
    sandbox.write("plain-file", "not a directory");
    std::filesystem::create_directories(sandbox.work / "read-only");
    // Read and execute without write: the directory can be entered and listed, but no ledger can
    // be created in it.
    std::filesystem::permissions(sandbox.work / "read-only", std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_exec);
    const std::filesystem::path data = sandbox.work / c.data_dir;
    sandbox.env["ORVEX_DIR"] = data.string();

    // Nothing was kept by the first run, so the second is a miss again and must repeat the
    // warning.
    for (int run = 0; run < 2; ++run) {  // every time, not once
      const auto result = sandbox.run(decide_args("decide", "ticket.json"));
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.out, "miss mock  conf=0.9\n" + kMockAnswers + "\n");
      // Only the end of the error output is fixed, down to the full path of the ledger and the
      // system's reason. The exit code stays 0 because the answer itself was delivered.
      EXPECT_TRUE(result.err.ends_with("orvex: warning: decision not kept: " + (data / "ledger.log").string() +
                                       ": " + c.reason + "\n"))
          << result.err;
    }
    // Write permission is given back while the sandbox still exists. The checks above are EXPECTs,
    // which do not leave the loop early, so this line is reached even after a failed one.
    std::filesystem::permissions(sandbox.work / "read-only", std::filesystem::perms::owner_all);
  }
}

// A state the JSON reader refuses only for its depth is an error naming the
// limit; text that is not JSON, however many brackets it opens, stays a string.
TEST(Decide, state_nested_deeper_than_the_reader_takes_is_refused) {
  // Balanced arrays inside each other: nested(3) is [[[]]], three levels deep.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exit code 3 means the state was accepted and merely not found, 2 that it was refused. With the
  // limit at 512, 512 balanced levels pass and 513 are refused. Yet 513 opening brackets alone, or
  // 513 balanced levels followed by x, are not JSON and count as strings, so depth alone may not
  // decide before the rest of the text has been judged.
  const struct {
    std::string state;
    int exit_code;
  } cases[] = {
      {nested(kMaxJsonDepth), 3},
      {nested(kMaxJsonDepth + 1), 2},
      {std::string(kMaxJsonDepth + 1, '['), 3},
      {nested(kMaxJsonDepth + 1) + "x", 3},
  };
  for (const auto& c : cases) {
    // The length is enough to tell the cases apart, 1024, 1026, 513 and 1027, and spares the log
    // long runs of brackets.
    SCOPED_TRACE(c.state.size());
    Sandbox sandbox;
    write_schema(sandbox);
    sandbox.write("state.json", c.state);
    const auto from_file = sandbox.run(decide_args("recall", "state.json"));
    const auto from_input = sandbox.run(decide_args("recall", "-"), c.state);
    for (const auto& result : {from_file, from_input}) {
      EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
      if (c.exit_code == 2) {
        EXPECT_EQ(result.err, "orvex: the state nests deeper than 512 levels, the most the JSON reader takes\n");
      }
    }
    // The refusal must come before the miss is counted, so neither way of passing the state may
    // leave a ledger behind.
    if (c.exit_code == 2) {
      EXPECT_FALSE(std::filesystem::exists(sandbox.data / "ledger.log"));
    }
  }
}

}  // namespace
}  // namespace orvex
