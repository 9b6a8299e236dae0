// Finding the gist's address in gh's output, and running a program with both
// of its outputs captured.
#include "main/gist.h"

#include <gtest/gtest.h>

#include "main/process.h"

namespace orvex {
namespace {

TEST(FindGistAddress, first_piece_beginning_with_the_gist_address) {
  struct Case {
    std::string output;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"- Creating gist a.orvex.json\n✓ Created public gist a.orvex.json\nhttps://gist.github.com/u/abc123\n",
       "https://gist.github.com/u/abc123"},
      {"see https://gist.github.com/1\thttps://gist.github.com/2", "https://gist.github.com/1"},
      {"\r\n  https://gist.github.com/abc\r\n", "https://gist.github.com/abc"},
      {"\xff\xfe https://gist.github.com/x", "https://gist.github.com/x"},  // bad bytes are repaired, not fatal
      {"https://gist.github.com/", "https://gist.github.com/"},
      {"<https://gist.github.com/abc>", std::nullopt},  // must begin the piece
      {"https://gist.github.com", std::nullopt},        // no final "/"
      {"http://gist.github.com/abc", std::nullopt},
      {"HTTPS://GIST.GITHUB.COM/abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_gist_address(c.output), c.address) << c.output;
}

TEST(RunCaptured, captures_both_outputs_in_full_without_blocking) {
  // Far more than a pipe holds on either side, interleaved, so reading one
  // output to its end before the other would hang.
  const auto result = run_captured(
      {"sh", "-c", "i=0; while [ $i -lt 2000 ]; do printf '%0100d\\n' 1; printf '%0100d\\n' 2 >&2; i=$((i+1)); done; exit 3"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_status, 3);
  EXPECT_EQ(result->out.size(), 2000u * 101);
  EXPECT_EQ(result->err.size(), 2000u * 101);
}

TEST(RunCaptured, arguments_arrive_as_given_and_input_is_empty) {
  const auto result = run_captured({"sh", "-c", "printf '[%s]' \"$@\"; cat", "sh", "a b", "$(x)", "'; rm -rf /"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_status, 0);
  EXPECT_EQ(result->out, "[a b][$(x)]['; rm -rf /]");
}

TEST(RunCaptured, missing_program_is_an_error) {
  const auto result = run_captured({"orvex-test-no-such-program"});
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace orvex
