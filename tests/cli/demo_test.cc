// The demo: its exact text, its throwaway ledger, and that nothing the user
// set changes it or is changed by it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/run.h"

namespace orvex {
namespace {

using testkit::Sandbox;

// The tests below compare this with the whole of standard output, so one changed space or
// character fails them. The 50% is one hit out of two decisions.
const std::string kDemoText =
    "orvex demo — one support ticket, decided twice (mock backend, throwaway ledger)\n"
    "\n"
    "  ticket T-1001  decide()  ->  \"billing\"  (0.90)   routed to the model  ·  $0.000042\n"
    "  ticket T-2087  decide()  ->  \"billing\"  (0.90)   cache HIT  ·  0ms  ·  $0\n"
    "\n"
    "  a different ticket id, but the same decision — the volatile id was redacted before hashing.\n"
    "  hit rate 50%   ·   the second call cost nothing.\n"
    "\n"
    "next:\n"
    "  point it at your model:   export ORVEX_BACKEND=zarn  PELLORY_API_KEY=pk-...\n"
    "  run it as a local API:    orvex serve      then POST /decide from your app\n"
    "  define your own schemas:  ./orvex.schemas.json  or  ~/.orvex/schemas/\n";

TEST(Demo, prints_its_text_twice_in_a_row_and_leaves_nothing_behind) {
  Sandbox sandbox;
  // The second pass starts from what the first one left. A surviving ledger could turn the first
  // ticket into a cache hit and change the text.
  for (int run = 0; run < 2; ++run) {
    const auto result = sandbox.run({"demo"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, kDemoText);
    EXPECT_FALSE(std::filesystem::exists(sandbox.tmp / "orvex-demo"));
  }
  // This goes further than the check on orvex-demo in the loop, since it catches leftovers under
  // other names too.
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.tmp));
  EXPECT_FALSE(std::filesystem::exists(sandbox.data));
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.home));
}

TEST(Demo, never_touches_the_users_ledger) {
  Sandbox sandbox;
  // The user's schema file sits in the working directory with its own version and questions, so
  // the text comparison also shows that it has no influence.
  sandbox.write("orvex.schemas.json", R"([{"id":"support.route","version":7,"questions":{"x":{}}}])");
  const std::string ledger = "{\"t\":\"miss\"}\n{\"t\":\"miss\"}\n";
  sandbox.write(sandbox.data / "ledger.log", ledger);

  const auto result = sandbox.run({"demo"});
  EXPECT_EQ(result.out, kDemoText);
  EXPECT_EQ(sandbox.read(sandbox.data / "ledger.log"), ledger);
  // The one entry is the ledger itself: the demo may neither rewrite it nor put a file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.data), {}), 1);
}

// With the stale counters added to the demo's own hit and miss, the rate would be 1 of 11, about
// 9%, instead of 50%.
TEST(Demo, empties_a_stale_throwaway_directory_first) {
  Sandbox sandbox;
  // A leftover from an interrupted run: counters that would skew the hit rate.
  sandbox.write(sandbox.tmp / "orvex-demo" / "ledger.log", "{\"t\":\"counters\",\"hits\":0,\"misses\":9}\n");
  // A file in a subdirectory makes the cleanup recursive, because a plain remove fails on a
  // directory that is not empty.
  sandbox.write(sandbox.tmp / "orvex-demo" / "junk" / "file", "x");

  const auto result = sandbox.run({"demo"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, kDemoText);
  EXPECT_FALSE(std::filesystem::exists(sandbox.tmp / "orvex-demo"));
}

TEST(Demo, refuses_to_empty_a_directory_holding_the_users_ledger) {
  const std::string ledger = "{\"t\":\"miss\"}\n";
  // The spellings cover the directory itself, a trailing slash, a data directory deeper inside it,
  // and a path that matches it once the dots are resolved.
  for (const std::string inside : {"orvex-demo", "orvex-demo/", "orvex-demo/nested/data", "./x/../orvex-demo"}) {
    SCOPED_TRACE(inside);
    Sandbox sandbox;
    const auto data = sandbox.tmp / inside;
    std::filesystem::create_directories(data);
    sandbox.write(data / "ledger.log", ledger);
    sandbox.env["ORVEX_DIR"] = data.string();
    const auto result = sandbox.run({"demo"});
    EXPECT_EQ(result.exit_code, 2);
    // Empty output shows that the refusal comes before the first line of the demo is printed.
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("orvex: the data directory ")) << result.err;
    EXPECT_EQ(sandbox.read(data / "ledger.log"), ledger);
  }
  // Beside it is fine.
  Sandbox sandbox;
  // The name begins with "orvex-demo", so comparing the paths as plain strings would wrongly
  // refuse it. Whole path components have to be compared.
  sandbox.env["ORVEX_DIR"] = (sandbox.tmp / "orvex-demo-data").string();
  EXPECT_EQ(sandbox.run({"demo"}).out, kDemoText);
}

TEST(Demo, a_link_planted_at_its_directory_is_removed_not_followed) {
  Sandbox sandbox;
  const auto victim = sandbox.root / "victim";
  const std::string ledger = "{\"t\":\"miss\"}\n";
  sandbox.write(victim / "ledger.log", ledger);
  std::filesystem::create_directory_symlink(victim, sandbox.tmp / "orvex-demo");

  const auto result = sandbox.run({"demo"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, kDemoText);
  EXPECT_EQ(sandbox.read(victim / "ledger.log"), ledger);
  // A single entry means that nothing was written through the link, just as the unchanged ledger
  // shows that nothing was deleted through it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(victim), {}), 1);
  // symlink_status looks at the link itself. A plain exists() follows it, and would also report a
  // dangling link as absent.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sandbox.tmp / "orvex-demo")));
}

TEST(Demo, ignores_backend_model_and_output_settings) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
  };
  // Nothing in this test listens on that port, so a demo that did contact the configured backend
  // would fail to connect and not print the expected text.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/v1/decide";
  const std::vector<Case> cases = {
      {{{"ORVEX_BACKEND", "local"}, {"ORVEX_LOCAL_URL", closed}}, {}},
      {{{"ORVEX_BACKEND", "zarn"}, {"ORVEX_ZARN_URL", closed}}, {}},
      {{{"ORVEX_MODEL", "someone-else"}}, {}},
      {{{"ORVEX_COST_PER_HIT_USD", "5"}}, {}},
      {{}, {"--model", "other"}},
      {{}, {"--json"}},
      {{}, {"extra", "words", "--schema", "nope"}},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    // Without this, a backend preset by the sandbox would also apply to the cases that name none.
    sandbox.env.erase("ORVEX_BACKEND");
    for (const auto& [name, value] : c.env) sandbox.env[name] = value;
    std::vector<std::string> args{"demo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = sandbox.run(args);
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.env));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, kDemoText);
  }
}

TEST(Demo, without_a_usable_temporary_directory_it_fails_before_printing) {
  Sandbox sandbox;
  // The path is named but not created, and the last check makes sure that the program does not
  // create it either.
  sandbox.env["TMPDIR"] = (sandbox.root / "no-such-dir").string();
  const auto result = sandbox.run({"demo"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("orvex: ")) << result.err;
  EXPECT_FALSE(std::filesystem::exists(sandbox.root / "no-such-dir"));
}

}  // namespace
}  // namespace orvex
