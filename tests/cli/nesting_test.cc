// Every door through which a record or a schema document enters refuses one
// that would make a ledger line deeper than the line reader takes, before
// anything is written: backends' answers (decide), bundles (add), the hosted
// catalogue's records (use), cases (publish --cases) and schema documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_http.h"
#include "route_fixture.h"
#include "store/ledger.h"
#include "support/run.h"
#include "util/json.h"

namespace orvex {
namespace {

using namespace route_fixture;
using testkit::FakeHttpServer;
using testkit::RunResult;
using testkit::Sandbox;
using testkit::ScriptedReply;

// The tests put a prefix naming the origin in front of this text (the backend, a case, a decision,
// the service's record) and compare the whole of standard error with it. A change of the limit
// therefore needs this text, the one below and the boundary depths in the case tables changed
// together.
const std::string kAnswersTooDeep = "answers nest deeper than 124 levels, the most the ledger stores";
const std::string kSchemaTooDeep = "schema document nests deeper than 125 levels, the most the ledger stores";

// JSON text of arrays nested `depth` levels around 1.
std::string nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Answers whose own depth is `depth` (one object around nested arrays).
std::string answers_of_depth(int depth) { return R"({"q":)" + nested(depth - 1) + "}"; }

// A schema document of depth `depth`: a member of its own holds the nesting.
std::string schema_of_depth(int depth) {
  // The object counts as one level and meta's arrays as depth - 1, so 125 gives 1 + 124. The
  // questions part reaches 4 levels by itself (document, questions, q, options), so meta sets the
  // depth only from 4 upwards; smaller values serve merely as a schema far below the limit.
  return R"({"id":"deep","version":1,"questions":{"q":{"type":"choice","options":["a"]}},"meta":)" +
         nested(depth - 1) + "}";
}

// Opens the ledger inside the test process, so the count comes from what is on disk and not from
// what a command printed.
std::size_t records_in(const Sandbox& sandbox) { return Ledger::open(sandbox.data).record_count(); }

TEST(Nesting, decide_refuses_answers_too_deep_from_the_backend_and_stores_none) {
  FakeHttpServer backend;
  // 124 and 125 sit on either side of the limit; 1 and 300 show that the outcome does not change
  // further away from it.
  const struct {
    int depth;
    int exit_code;
  } cases[] = {{1, 0}, {124, 0}, {125, 2}, {300, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    // The reply wraps the answers in one more object, so accepted answers of 124 levels arrive in
    // a body of 125. The limit counts the answers alone.
    backend.reply("POST", "/v1/decide", ScriptedReply{200, R"({"answers":)" + answers_of_depth(c.depth) + "}"});
    // A new sandbox per case keeps the expected counts of 0 and 1 independent of the cases before.
    Sandbox sandbox;
    write_schema(sandbox);
    sandbox.write("ticket.json", kTicket);
    sandbox.env["ORVEX_BACKEND"] = "local";
    sandbox.env["ORVEX_LOCAL_URL"] = backend.url("/v1/decide");
    const RunResult result = sandbox.run({"decide", "--schema", "support.route", "--state", "ticket.json"});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    if (c.exit_code == 2) {
      EXPECT_EQ(result.err, "orvex: local backend: " + kAnswersTooDeep + "\n");
      EXPECT_EQ(records_in(sandbox), 0u);
    } else {
      EXPECT_EQ(records_in(sandbox), 1u);
      // Exit code 0 from recall shows that a line at the very limit can be parsed again, which a
      // record count alone would not show for the command itself.
      EXPECT_EQ(sandbox.run({"recall", "--schema", "support.route", "--state", "ticket.json"}).exit_code, 0)
          << "what was stored reads back";
    }
  }
}

TEST(Nesting, schema_documents_too_deep_are_refused_by_every_command_that_stores_them) {
  // The recall row matters although recall looks things up: the schema is refused there too, with
  // the same message. Both accepted rows use 125, the deepest document allowed.
  const struct {
    int depth;
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {125, {"decide", "--schema", "deep", "--state", "ticket.json"}, 0},
      {126, {"decide", "--schema", "deep", "--state", "ticket.json"}, 2},
      {126, {"recall", "--schema", "deep", "--state", "ticket.json"}, 2},
      {126, {"publish", "--schema", "deep", "--cases", "cases.jsonl"}, 2},
      {125, {"publish", "--schema", "deep", "--cases", "cases.jsonl"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + std::to_string(c.depth));
    Sandbox sandbox;
    // The file puts the document inside an object and an array, so a document of 125 levels sits
    // in a file of 127. Only the document's own depth counts against the limit.
    sandbox.write("orvex.schemas.json", R"({"schemas":[)" + schema_of_depth(c.depth) + "]}");
    sandbox.write("ticket.json", kTicket);
    // The line feed is a separate literal because a raw string would keep \n as two characters.
    // The file is written for all rows, though only the publish rows name it.
    sandbox.write("cases.jsonl", R"({"state":{"a":1},"answers":{"q":"a"}})" "\n");
    const RunResult result = sandbox.run(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    if (c.exit_code == 2) {
      EXPECT_EQ(result.err, "orvex: " + kSchemaTooDeep + "\n");
      // Checks that the log was not even created, which is stricter than finding no records in it.
      EXPECT_FALSE(std::filesystem::exists(sandbox.data / "ledger.log"));
    } else {
      EXPECT_EQ(Ledger::open(sandbox.data).schema_count(), 1u) << "what was stored reads back";
    }
  }
}

// The first case is valid in both rows, so storing cases one by one as they are read would leave a
// record behind and fail the check on ledger.log. Depths have to be checked for the whole file
// before the first write.
TEST(Nesting, publish_cases_refuses_the_whole_file_when_one_case_is_too_deep) {
  const struct {
    std::string second_case_answers;
    int exit_code;
  } cases[] = {
      {answers_of_depth(124), 0},
      {answers_of_depth(125), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    Sandbox sandbox;
    write_schema(sandbox);
    // The two states differ, so the accepted file is expected to give two records. Cases are
    // numbered from 1 in the error, hence "case 2" for this second line.
    sandbox.write("cases.jsonl", R"({"state":{"a":1},"answers":{"q":"a"}})" "\n"
                                 R"({"state":{"a":2},"answers":)" + c.second_case_answers + "}\n");
    const RunResult result =
        sandbox.run({"publish", "--schema", "support.route", "--cases", "cases.jsonl"});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    if (c.exit_code == 2) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "orvex: case 2: " + kAnswersTooDeep + "\n");
      EXPECT_FALSE(std::filesystem::exists(sandbox.data / "ledger.log"));
    } else {
      EXPECT_EQ(records_in(sandbox), 2u);
    }
  }
}

TEST(Nesting, add_refuses_a_bundle_with_a_schema_or_a_decision_too_deep) {
  // Builds the bundle text with a valid first decision, f1, and puts the answers under test in the
  // second. A refusal must then name decision 2 and must not leave f1 stored.
  const auto bundle = [](const std::string& schema, const std::string& second_answers) {
    return R"({"orvex":1,"model":"m","schema":)" + schema + R"(,"decisions":[)" +
           R"({"fingerprint":"f1","answers":{"q":"a"}},{"fingerprint":"f2","answers":)" + second_answers + "}]}";
  };
  // The first row takes both parts to their limits at once, showing that the two depths are not
  // added together. The other rows exceed one limit each, so the message tells which check refused
  // the bundle.
  const struct {
    std::string bundle;
    std::string err;  // empty: accepted
  } cases[] = {
      {bundle(schema_of_depth(125), answers_of_depth(124)), ""},
      {bundle(schema_of_depth(126), answers_of_depth(1)), "orvex: " + kSchemaTooDeep + "\n"},
      {bundle(schema_of_depth(2), answers_of_depth(125)), "orvex: decision 2: " + kAnswersTooDeep + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Sandbox sandbox;
    sandbox.write("b.orvex.json", c.bundle);
    const RunResult result = sandbox.run({"add", "b.orvex.json"});
    EXPECT_EQ(result.err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(records_in(sandbox), 2u);
    } else {
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_FALSE(std::filesystem::exists(sandbox.data / "ledger.log"));
      // A refused bundle must leave no schemas directory either, so the check on the decisions has
      // to come before anything of the bundle's schema is written.
      EXPECT_FALSE(std::filesystem::exists(sandbox.data / "schemas"));
    }
  }
}

TEST(Nesting, use_refuses_a_record_too_deep_from_the_catalogue) {
  FakeHttpServer service;
  const struct {
    int depth;
    int exit_code;
  } cases[] = {{124, 0}, {125, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    // The answers lie two objects down in this reply, so 124 levels of answers make a body of 126
    // and are still accepted.
    service.reply("POST", "/api/v1/recall",
                  {200, R"({"hit":true,"record":{"answers":)" + answers_of_depth(c.depth) + "}}"});
    Sandbox sandbox;
    write_schema(sandbox);
    sandbox.write("ticket.json", kTicket);
    // The base address ends in /api and the command adds /v1/recall, which together give the path
    // registered above.
    sandbox.env["ORVEX_API_URL"] = service.url("/api");
    const RunResult result = sandbox.run({"use", "--schema", "support.route", "--state", "ticket.json"});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    if (c.exit_code == 2) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "orvex: the service's record: " + kAnswersTooDeep + "\n");
      EXPECT_FALSE(std::filesystem::exists(sandbox.data / "ledger.log"));
    } else {
      EXPECT_EQ(records_in(sandbox), 1u);
    }
  }
}

}  // namespace
}  // namespace orvex
