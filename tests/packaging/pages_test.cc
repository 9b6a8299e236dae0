// The generated manual pages and shell completions, as a reader and a shell
// meet them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace orvex::testkit {
namespace {

const std::filesystem::path kDocs = ORVEX_DOCS_DIR;

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ManPages, format_without_a_single_warning) {
  for (const char* page : {"orvex.1", "orvex-hub.1"}) {
    const RunResult result =
        run_program({"groff", "-ww", "-man", "-z", (kDocs / page).string()}, {{"LC_ALL", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}},
                    kDocs);
    EXPECT_EQ(result.exit_code, 0) << page;
    EXPECT_EQ(result.err, "") << page;
  }
}

// As a reader sees the pages: no word set apart from the comma after it (a
// ".B word ," line renders "word ,").
TEST(ManPages, render_without_a_space_before_a_comma) {
  for (const char* page : {"orvex.1", "orvex-hub.1"}) {
    const RunResult result = run_program({"groff", "-man", "-Tutf8", "-P-cbou", (kDocs / page).string()},
                                         {{"LC_ALL", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}}, kDocs);
    ASSERT_EQ(result.exit_code, 0) << page << ": " << result.err;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.find(" ,"), std::string::npos) << page << ": " << line;
    }
  }
}

// What orvex(1) says of --schema id@v is what the program does: the version
// takes no part, the highest defined one is used, an unknown id is quoted.
TEST(ManPages, the_word_on_a_schema_version_holds) {
  Sandbox box;
  const std::string page = box.read(kDocs / "orvex.1");
  ASSERT_NE(page.find("takes no part"), std::string::npos);
  box.write("orvex.schemas.json", R"([{"id":"support.route","version":2,"questions":{"queue":{}}}])");
  box.write("ticket.json", R"({"text":"refund"})");
  const RunResult decided = box.run({"decide", "--schema", "support.route@7", "--state", "ticket.json"});
  ASSERT_EQ(decided.exit_code, 0) << decided.err;
  const RunResult recalled = box.run({"recall", "--schema", "support.route@1", "--state", "ticket.json"});
  EXPECT_EQ(recalled.exit_code, 0) << "a decision made under @7 is recalled under @1: " << recalled.out << recalled.err;
  const RunResult unknown = box.run({"recall", "--schema", "billing.tier@1", "--state", "ticket.json"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("\"billing.tier@1\""), std::string::npos) << unknown.err;
}

TEST(ManPages, name_the_files_the_program_keeps) {
  Sandbox box;
  const std::string page = box.read(kDocs / "orvex.1");
  for (const char* file : {"ledger.log", "ledger.idx", "apikey", "orvex.schemas.json", "schemas/*.json"}) {
    EXPECT_NE(page.find(file), std::string::npos) << file;
  }
}

// What orvex(1) says of serve covers the model routes and where their token
// goes, since Authorization there is the model's own key.
TEST(ManPages, the_serve_entry_names_the_model_routes_and_their_token_header) {
  Sandbox box;
  const std::string page = box.read(kDocs / "orvex.1");
  for (const char* word : {"/v1/decide", "/v1/mainvane", "X-Orvex-Token", "/metrics"}) {
    EXPECT_NE(page.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(page.find("every request must carry it as a bearer token"), std::string::npos);
}

// Every status the hub's commands end with is in its page: audit's 1 for
// totals that do not balance (what a cron job acts on) beside 0 and 2.
TEST(ManPages, the_hub_page_lists_every_exit_status) {
  const RunResult result = run_program({"groff", "-man", "-Tutf8", "-P-cbou", (kDocs / "orvex-hub.1").string()},
                                       {{"LC_ALL", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}}, kDocs);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::size_t from = result.out.find("EXIT STATUS");
  ASSERT_NE(from, std::string::npos);
  const std::string section = result.out.substr(from, result.out.find("EXAMPLES") - from);
  for (const char* status : {"\n       0 ", "\n       1 ", "\n       2 "}) {
    EXPECT_NE(section.find(status), std::string::npos) << status << " in:\n" << section;
  }
  EXPECT_NE(section.find("audit"), std::string::npos) << section;
}

// A working directory with two schemas and two files; complete() runs bash's
// completion function for one command line, the way bash does
// on Tab: COMP_WORDS holds the words, COMP_CWORD the one under the cursor.
class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    // `orvex schemas` answers from here: two defined schemas, none used yet.
    box.write("orvex.schemas.json",
              R"([{"id":"support.route","version":2,"questions":{"queue":{}}},)"
              R"({"id":"billing.tier","version":1,"questions":{"tier":{}}}])");
    box.write("ticket.json", "{}");
    box.write("known.jsonl", "");
    // The completion asks the program it completes, found on PATH.
    box.env["PATH"] = std::filesystem::path(ORVEX_BINARY).parent_path().string() + ":/usr/bin:/bin";
  }

  std::vector<std::string> complete(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"bash", "--norc", "--noprofile", "-c",
                                  "source \"$1\"; COMP_CWORD=$2; shift 2; COMP_WORDS=(\"$@\"); "
                                  "COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}; _orvex; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                  "bash", (kDocs / "orvex.bash").string(), std::to_string(words.size() - 1)};
    argv.insert(argv.end(), words.begin(), words.end());
    const RunResult result = run_program(argv, box.env, box.work);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return sorted_lines(result.out);
  }

  Sandbox box;
};

TEST_F(Completion, bash_offers_what_fits_the_word_under_the_cursor) {
  struct Case {
    std::vector<std::string> words;  // the last one is under the cursor
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {{"orvex", ""}, {"add", "decide", "demo", "earnings", "explain", "forget", "help", "market", "publish", "recall",
                       "replay", "schemas", "serve", "stats", "usage", "use", "version", "wallet"}},
      {{"orvex", "re"}, {"recall", "replay"}},
      // An option's value is no command word: "m" belongs to --model.
      {{"orvex", "--model", "m", "dec"}, {"decide"}},
      {{"orvex", "decide", "--s"}, {"--schema", "--state"}},
      {{"orvex", "forget", "--f"}, {"--fingerprint"}},
      {{"orvex", "forget", "--a"}, {"--all"}},
      {{"orvex", "explain", "--a"}, {"--against"}},
      {{"orvex", "decide", "--no"}, {"--no-store"}},
      {{"orvex", "recall", "--m"}, {"--max-age", "--model"}},
      {{"orvex", "decide", "--json", "--st"}, {"--state"}},
      {{"orvex", "publish", "--"}, {"--cases", "--gist", "--model", "--price", "--remote", "--schema", "--shared"}},
      {{"orvex", "stats", "--"}, {}},
      // Schema ids come from `orvex schemas`, without their versions.
      {{"orvex", "decide", "--schema", ""}, {"billing.tier", "support.route"}},
      {{"orvex", "recall", "--state", "ticket.json", "--schema", "sup"}, {"support.route"}},
      {{"orvex", "replay", "--schema", "=", "bi"}, {"billing.tier"}},  // --schema=bi, split at "=" by bash
      {{"orvex", "decide", "--state", "tic"}, {"ticket.json"}},
      {{"orvex", "replay", "--cases", "kn"}, {"known.jsonl"}},
      {{"orvex", "publish", "--cases", "kn"}, {"known.jsonl"}},
      {{"orvex", "add", "tic"}, {"ticket.json"}},
      {{"orvex", "wallet", ""}, {"deposit"}},
      {{"orvex", "wallet", "deposit", ""}, {}},
      {{"orvex", "serve", "--port", ""}, {}},
      {{"orvex-hub", ""}, {"accounts", "audit", "deposit", "help", "key", "serve"}},
      {{"orvex-hub", "serve", "--m"}, {"--mint"}},
      // The values of --mint and --deposits are the two words the hub reads.
      {{"orvex-hub", "serve", "--mint", ""}, {"open", "operator"}},
      {{"orvex-hub", "serve", "--deposits", "=", "oper"}, {"operator"}},
      {{"orvex-hub", "serve", "--mint", "open", "--deposits", "o"}, {"open", "operator"}},
      {{"orvex-hub", "serve", "--threads", ""}, {}},
      {{"orvex-hub", "key", ""}, {"new"}},
      {{"orvex-hub", "key", "new", "--"}, {"--account", "--create", "--db"}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.words) line += "[" + word + "] ";
    EXPECT_EQ(complete(c.words), c.offered) << line;
  }
}

TEST_F(Completion, bash_offers_no_schema_when_the_program_knows_none) {
  std::filesystem::remove(box.work / "orvex.schemas.json");
  EXPECT_EQ(complete({"orvex", "decide", "--schema", ""}), std::vector<std::string>{});
}

TEST(ZshCompletion, is_a_valid_zsh_script) {
  const RunResult result = run_program({"zsh", "-n", (kDocs / "_orvex").string()}, {{"PATH", "/usr/bin:/bin"}}, kDocs);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

// An interactive zsh (on a pseudo-terminal) completes each typed line once;
// the line as Tab left it is compared.
TEST_F(Completion, zsh_completes_the_same_table) {
  struct Case {
    std::string typed;
    std::string completed;
  };
  const std::vector<Case> cases = {
      {"orvex dec", "orvex decide"},
      {"orvex recall --sta", "orvex recall --state"},
      {"orvex decide --schema=sup", "orvex decide --schema=support.route"},
      {"orvex decide --schema bil", "orvex decide --schema billing.tier"},
      {"orvex replay --cases kn", "orvex replay --cases known.jsonl"},
      {"orvex wallet ", "orvex wallet deposit"},
      {"orvex-hub serve --mi", "orvex-hub serve --mint"},
      {"orvex-hub serve --deposits oper", "orvex-hub serve --deposits operator"},
      {"orvex-hub serve --mint=", "orvex-hub serve --mint=ope"},  // the common start of open and operator
  };
  std::vector<std::string> argv{"timeout", "60", "zsh", "-f", std::string(ORVEX_TESTS_DIR) + "/packaging/zsh_complete.zsh",
                                kDocs.string()};
  for (const Case& c : cases) argv.push_back(c.typed);
  const RunResult result = run_program(argv, box.env, box.work);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  for (const Case& c : cases) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, c.completed) << c.typed;
  }
}

}  // namespace
}  // namespace orvex::testkit
