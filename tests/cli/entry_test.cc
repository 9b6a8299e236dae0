// The program's entry: help, version and unknown commands, as a user sees them.
#include <gtest/gtest.h>

#include "support/run.h"

namespace orvex {
namespace {

using testkit::Sandbox;

const std::string kHelp =
    "orvex — the decision cache for Zarn-class models\n"
    "\n"
    "usage:\n"
    "  orvex demo                                              try it in one command (no setup)\n"
    "  orvex decide  --schema <id[@v]> --state <file|->  [--model M] [--json]\n"
    "  orvex recall  --schema <id[@v]> --state <file|->  [--model M] [--json]   (exit 3 on miss)\n"
    "  orvex publish [--schema <id>] [--gist]                   bundle your cache(s) to share (free)\n"
    "  orvex publish --remote                                    push your cache to the global index (free)\n"
    "  orvex add <url|file.orvex.json>                        merge someone's shared cache\n"
    "  orvex use     --schema <id> --state <file>               recall from the global index\n"
    "  orvex serve   [--port 9000]                              local decide/recall API for your app\n"
    "  orvex replay  --schema <id> --cases <file.jsonl>\n"
    "  orvex schemas\n"
    "  orvex stats\n"
    "  orvex market | usage | earnings | wallet [deposit <micros>]\n"
    "  orvex version\n"
    "\n"
    "schemas load from ./orvex.schemas.json or ~/.orvex/schemas/*.json\n"
    "backend via env ORVEX_BACKEND=local|zarn|mock (default local)\n"
    "hosted API via env ORVEX_API_URL (default https://hub.orvex.example/api) + ORVEX_API_KEY\n";

TEST(Entry, help_forms_print_the_help_text_and_exit_zero) {
  Sandbox sandbox;
  const std::vector<std::vector<std::string>> forms = {
      {}, {"help"}, {"-h"}, {"--help"}, {"--json", "decide", "--schema", "s", "--state", "-"}};
  for (const auto& args : forms) {
    const auto result = sandbox.run(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, kHelp);
    EXPECT_EQ(result.err, "");
  }
}

TEST(Entry, version_prints_the_version) {
  Sandbox sandbox;
  const auto result = sandbox.run({"version", "--model", "x"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "0.1.0\n");
  EXPECT_EQ(result.err, "");
}

TEST(Entry, unknown_commands_are_case_sensitive_and_exit_two) {
  Sandbox sandbox;
  for (const std::string word : {"Decide", "frobnicate", "-"}) {
    const auto result = sandbox.run({word});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "unknown command \"" + word + "\"\n\n" + kHelp + "\n");
  }
}

TEST(Entry, nothing_is_created_by_help_or_version) {
  Sandbox sandbox;
  sandbox.run({"help"});
  sandbox.run({"version"});
  EXPECT_FALSE(std::filesystem::exists(sandbox.data));
}

// The HTTP client's library and its two dozen dependencies are opened by the
// commands that send a request, when they send it; the program itself does not
// name them, so every other command starts without mapping them.
TEST(Entry, the_program_does_not_load_the_http_client_library_at_start) {
  Sandbox sandbox;
  auto env = sandbox.env;
  env["LD_TRACE_LOADED_OBJECTS"] = "1";  // the loader lists what it would map, and exits
  const auto listed = testkit::run_program({testkit::orvex_binary()}, env, sandbox.work);
  ASSERT_NE(listed.out.find("libc.so"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("libcurl"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace orvex
