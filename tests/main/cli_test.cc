// The shared readers of the command line: states, case files and --schema.
#include "main/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orvex {
namespace {

// Gives every test a directory of its own, named after the process id and the test, so that tests
// running at the same time do not touch each other's files.
class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvex-cli-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes in binary so that carriage returns and odd bytes reach the reader unchanged. The
  // temporary stream closes at the end of its statement, so the file is complete before its path
  // is returned.
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(Readers, state_file_is_json_or_else_its_text_as_a_string) {
  EXPECT_EQ(read_state(write("a.json", R"({"b": [1, 2.5]})")), Json::parse(R"({"b":[1,2.5]})"));
  EXPECT_EQ(read_state(write("hello.txt", "hello")), Json("hello"));
  EXPECT_EQ(read_state(write("nl.txt", "hello\n")), Json("hello\n"));  // kept exactly as read
  // Empty text is not JSON, so it becomes an empty string instead of an error.
  EXPECT_EQ(read_state(write("empty.txt", "")), Json(""));
  // The largest unsigned 64-bit number must survive exactly, without passing through a signed or
  // floating type; the spaces around it are allowed.
  EXPECT_EQ(read_state(write("num.json", " 18446744073709551615 ")), Json(18446744073709551615ull));
}

TEST_F(Readers, state_errors_go_through_fail) {
  // The reader ends the process, so the call runs in a child whose exit status and error output
  // are checked. The bar is escaped because it would otherwise separate alternatives in the
  // pattern.
  EXPECT_EXIT(read_state(std::nullopt), ::testing::ExitedWithCode(2), "^orvex: --state <file\\|-> required\n$");
  EXPECT_EXIT(read_state("no/such.json"), ::testing::ExitedWithCode(2),
              "^orvex: no/such.json: No such file or directory\n$");
  // A lone 0xe9 at the end is neither JSON nor valid UTF-8, so falling back to plain text does not
  // help either.
  const std::string bad = write("bad.txt", "caf\xe9");
  EXPECT_EXIT(read_state(bad), ::testing::ExitedWithCode(2), "^orvex: .*bad.txt: invalid UTF-8\n$");
}

TEST_F(Readers, cases_skip_empty_lines_and_strip_carriage_returns) {
  // Five lines give three cases: the two empty ones are dropped, and the last counts although no
  // newline ends it.
  const auto cases = read_cases(write("c.jsonl", "{\"a\":1}\r\n\n\n[2]\n3"));
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_EQ(cases[0], Json::parse(R"({"a":1})"));
  EXPECT_EQ(cases[1], Json::parse("[2]"));
  EXPECT_EQ(cases[2], Json(3));
  EXPECT_TRUE(read_cases(write("blank.jsonl", "\n\n")).empty());
}

TEST_F(Readers, case_errors_go_through_fail) {
  EXPECT_EXIT(read_cases(std::nullopt), ::testing::ExitedWithCode(2), "^orvex: --cases <file.jsonl> required\n$");
  // The good first line does not save the file; one bad line refuses it as a whole.
  EXPECT_EXIT(read_cases(write("open.jsonl", "{\"a\":1}\n{\n")), ::testing::ExitedWithCode(2),
              "^orvex: bad jsonl: .+\n$");
  // A line of spaces is not empty, so it must parse, and it does not.
  EXPECT_EXIT(read_cases(write("spaces.jsonl", "1\n   \n")), ::testing::ExitedWithCode(2), "^orvex: bad jsonl: .+\n$");
  EXPECT_EXIT(read_cases("missing.jsonl"), ::testing::ExitedWithCode(2),
              "^orvex: missing.jsonl: No such file or directory\n$");
}

TEST(SchemaArgument, missing_schema_fails) {
  // As the last word, --schema is a flag without a value, which counts as missing.
  EXPECT_EXIT(schema_from_args(Args::parse({"decide", "--schema"}), "unused"), ::testing::ExitedWithCode(2),
              "^orvex: --schema required\n$");
}

}  // namespace
}  // namespace orvex
