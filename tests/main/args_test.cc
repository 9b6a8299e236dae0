/*
 * Checks how command words are split into positional words, options with values and bare flags,
 * and how the result is then asked for. A table feeds word lists to Args::parse and compares all
 * three containers for each row, so a word that lands in the wrong one fails twice. A second test
 * covers the lookups opt() and flag() on names given with a value, without one, both ways and not
 * at all.
 */
#include "main/args.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "main/cli.h"

namespace orvex {
namespace {

// One row of the table. The transparent comparators have to match those of Args, because
// containers of different types cannot be compared with ==.
struct ParseCase {
  std::vector<std::string> words;
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> options;
  std::set<std::string, std::less<>> flags;
};

TEST(Args, parses_words_into_positional_options_and_flags) {
  // A name takes the next word as its value unless that word begins with "--", so "-" can be a
  // value. The joined form splits at the first "=", and a repeated option keeps its last value.
  const ParseCase cases[] = {
      {{}, {}, {}, {}},
      {{"--help"}, {}, {}, {"help"}},
      {{"-h"}, {"-h"}, {}, {}},
      // A word after an option name is its value, even a command word.
      {{"--json", "decide", "--schema", "s", "--state", "-"}, {}, {{"json", "decide"}, {"schema", "s"}, {"state", "-"}}, {}},
      {{"decide", "--schema", "s", "--state", "-", "--json"}, {"decide"}, {{"schema", "s"}, {"state", "-"}}, {"json"}},
      {{"decide", "--json", "false"}, {"decide"}, {{"json", "false"}}, {}},
      {{"--state=-"}, {}, {{"state", "-"}}, {}},
      {{"--x=a=b"}, {}, {{"x", "a=b"}}, {}},
      {{"--model="}, {}, {{"model", ""}}, {}},
      {{"decide", "--schema"}, {"decide"}, {}, {"schema"}},
      {{"--a", "1", "--a", "2"}, {}, {{"a", "2"}}, {}},
      {{"--"}, {}, {}, {""}},
      {{"--", "x"}, {}, {{"", "x"}}, {}},
      {{"add", "--force", "b.orvex.json"}, {"add"}, {{"force", "b.orvex.json"}}, {}},
      {{"add", "b.orvex.json", "--force"}, {"add", "b.orvex.json"}, {}, {"force"}},
      {{"-", "--v", " spaced "}, {"-"}, {{"v", " spaced "}}, {}},
      {{"--f", "--g=1"}, {}, {{"g", "1"}}, {"f"}},
  };
  for (const auto& c : cases) {
    const Args args = Args::parse(c.words);
    // Brackets make empty and spaced words visible in a failure message.
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(args.positional, c.positional) << shown;
    EXPECT_EQ(args.options, c.options) << shown;
    EXPECT_EQ(args.flags, c.flags) << shown;
  }
}

TEST(Args, opt_gives_values_only_and_flag_sees_both) {
  const Args args = Args::parse({"--json", "false", "--gist", "--x=1", "--x"});
  EXPECT_EQ(args.opt("json"), "false");
  // flag() asks only whether the name was given; the value "false" does not switch it off.
  EXPECT_TRUE(args.flag("json"));
  EXPECT_EQ(args.opt("gist"), std::nullopt);
  EXPECT_TRUE(args.flag("gist"));
  // Given once with a value and once without: both an option and a flag.
  EXPECT_EQ(args.opt("x"), "1");
  EXPECT_TRUE(args.flags.contains("x"));
  EXPECT_FALSE(args.flag("absent"));
  EXPECT_EQ(args.opt("absent"), std::nullopt);
}

}  // namespace
}  // namespace orvex
