/*
 * Pins down the exact behaviour of the JSON and text helpers, mostly through tables of inputs and
 * expected results. The JSON tests parse text with parse_json and compare what compact or pretty
 * writes back, check which texts are refused and how the refusal reads, and probe the nesting
 * limit from both sides. The last two tests cover typed member lookups, UTF-8 repair and trimming.
 * The tests share no state and can run in any order.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/text.h"

namespace orvex {
namespace {

TEST(Json, integers_stay_exact_and_other_numbers_are_doubles) {
  struct Case {
    const char* text;
    // Both the spelling and the range decide: "1.0" and "1e0" are doubles although their value is
    // whole, and so is an integer that fits neither signed nor unsigned 64 bits.
    // 18446744073709551615 is 2^64-1 and stays exact; one more becomes a double.
    bool is_integer;
    // An integer has no negative zero, so "-0" comes back as "0".
    const char* compact;
  };
  const Case cases[] = {
      {"1", true, "1"},
      {"-0", true, "0"},
      {"18446744073709551615", true, "18446744073709551615"},
      {"-9223372036854775808", true, "-9223372036854775808"},
      {"18446744073709551616", false, "1.8446744073709552e+19"},
      {"-9223372036854775809", false, "-9.223372036854776e+18"},
      {"1.0", false, "1.0"},
      {"1e0", false, "1.0"},
      {"0.30000000000000004", false, "0.30000000000000004"},
      {"1e21", false, "1e+21"},
  };
  for (const auto& c : cases) {
    const auto value = parse_json(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->is_number_integer(), c.is_integer) << c.text;
    EXPECT_EQ(compact(*value), c.compact) << c.text;
  }
}

TEST(Json, compact_sorts_keys_by_bytes_and_escapes_only_what_json_requires) {
  const auto value = parse_json(R"( {"b": 1, "a": {"é": "/\u007f\u0001\n", "Z": []}, "": {}} )");
  ASSERT_TRUE(value);
  // "Z" (0x5a) sorts before the first byte of "é" (0xc3). Byte 0x7f comes out raw because JSON
  // requires escapes only below 0x20, for the quote and for the backslash.
  EXPECT_EQ(compact(*value), "{\"\":{},\"a\":{\"Z\":[],\"\xc3\xa9\":\"/\x7f\\u0001\\n\"},\"b\":1}");
}

TEST(Json, non_finite_doubles_are_written_as_null) {
  // JSON has no spelling for infinity or NaN.
  Json value = {{"a", std::numeric_limits<double>::infinity()}, {"b", std::nan("")}};
  EXPECT_EQ(compact(value), R"({"a":null,"b":null})");
}

TEST(Json, pretty_uses_two_spaces_one_member_per_line) {
  const auto value = parse_json(R"({"count":1,"decisions":[{"x":[1,2]}],"e":{},"f":[]})");
  ASSERT_TRUE(value);
  // Empty objects and arrays stay on one line, and no newline follows the last brace.
  EXPECT_EQ(pretty(*value),
            "{\n"
            "  \"count\": 1,\n"
            "  \"decisions\": [\n"
            "    {\n"
            "      \"x\": [\n"
            "        1,\n"
            "        2\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
}

TEST(Json, rejects_bad_text_with_a_description) {
  // Nothing at all, an unclosed object, a trailing comma, a second value, a byte that is not UTF-8
  // and a literal cut short.
  for (const char* text : {"", "{", "[1,]", "1 2", "\"\xff\"", "tru"}) {
    const auto value = parse_json(text);
    ASSERT_FALSE(value) << text;
    EXPECT_FALSE(value.error().empty());
    // The parser library's own message prefix must not show through.
    EXPECT_EQ(value.error().find("[json.exception"), std::string::npos) << value.error();
  }
}

TEST(Json, refuses_any_byte_after_the_document_but_whitespace) {
  using namespace std::string_literals;
  struct Case {
    // A std::string with the s suffix keeps embedded NULs. As a C string, the case with "garbage"
    // would end at the NUL and look like a valid document.
    std::string text;
    bool is_json;
  };
  const Case cases[] = {
      {"{\"a\":1}"s, true},
      {" \t\r\n{\"a\":1} \t\r\n"s, true},
      {"{\"a\":1}\0garbage"s, false},
      {"{\"a\":1}\0"s, false},
      {"9\0"s, false},
      {"\0"s, false},
      {"[1,\0 2]"s, false},
      {"\"a\0b\""s, false},       // a raw NUL inside a string is an unescaped control character
      {"\"a\\\0b\""s, false},     // nor can it be escaped with a backslash
      {"\"a\\u0000b\""s, true},  // the escaped form is JSON
      {"{\"a\":1}\v"s, false},
      {"{\"a\":1}\f"s, false},
      {"{\"a\":1} x"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const auto value = parse_json(c.text);
    EXPECT_EQ(value.has_value(), c.is_json);
    if (!value) {
      EXPECT_FALSE(value.error().empty());
      // A NUL in the message would cut it short for anyone reading it as a C string.
      EXPECT_EQ(value.error().find('\0'), std::string::npos);
    }
  }
  // The escaped NUL is decoded into a real one: three characters, not cut at the second.
  EXPECT_EQ(parse_json("\"a\\u0000b\"")->get<std::string>(), "a\0b"s);
}

TEST(Json, nesting_is_bounded_but_brackets_inside_strings_do_not_count) {
  // The limit itself is allowed; one level more is refused.
  const std::string deep_ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(deep_ok));
  const std::string too_deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(parse_json(too_deep));
  // The escaped quote before the closing one must not be taken for the end of the string.
  const std::string in_string = "\"" + std::string(10000, '[') + "\\\"\"";
  EXPECT_TRUE(parse_json(in_string));
}

// Only a document that is valid JSON and refused for its depth alone counts;
// text that is not JSON is never "too deep".
TEST(Json, too_deep_is_told_apart_from_text_that_is_not_json) {
  // nested(2, "1") gives [[1]].
  const auto nested = [](int depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  const struct {
    std::string text;
    bool too_deep;
  } cases[] = {
      {nested(kMaxJsonDepth), false},  // read by parse_json
      {nested(kMaxJsonDepth + 1), true},
      {nested(2000, "1"), true},
      {" " + nested(kMaxJsonDepth + 1) + "\n", true},
      {std::string(kMaxJsonDepth + 1, '['), false},  // never closed: not JSON
      {nested(kMaxJsonDepth + 1) + "]", false},
      {nested(kMaxJsonDepth + 1, "tru"), false},
      {"plain text", false},
  };
  for (const auto& c : cases) {
    // The texts can run to thousands of brackets, so a failure shows only the first 40 characters
    // and the length.
    EXPECT_EQ(is_json_nested_too_deep(c.text), c.too_deep) << c.text.substr(0, 40) << " (" << c.text.size() << ")";
  }
}

TEST(Json, typed_members_fall_back_when_missing_or_of_another_type) {
  const Json doc = Json::parse(R"({"s":"x","i":5,"big":18446744073709551615,"d":1.5,"n":null})");
  EXPECT_EQ(string_or(doc, "s", "?"), "x");
  EXPECT_EQ(string_or(doc, "i", "?"), "?");
  EXPECT_EQ(int64_member(doc, "i"), 5);
  // 2^64-1 does not fit a signed 64-bit integer and gives no value rather than a wrapped one;
  // likewise 1.5 below is not rounded.
  EXPECT_EQ(int64_member(doc, "big"), std::nullopt);
  EXPECT_EQ(int64_member(doc, "d"), std::nullopt);
  EXPECT_EQ(number_member(doc, "d"), 1.5);
  // The conversion works the other way: an integer is accepted where a number is asked for.
  EXPECT_EQ(number_member(doc, "i"), 5.0);
  // Looking up a member in something other than an object gives a null pointer.
  EXPECT_EQ(member(Json::array(), "s"), nullptr);
  EXPECT_EQ(string_member(doc, "missing"), std::nullopt);
}

TEST(Text, utf8_validity_and_repair) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string repaired;
  };
  // Repair puts U+FFFD (ef bf bd) in place of each bad byte, not of each bad sequence: the three
  // bytes of the surrogate become three replacements. The literal "a\xff" "b" is split because
  // \xffb would be read as one longer hex escape.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80"},
      {"a\xff" "b", false, "a\xef\xbf\xbd" "b"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},           // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xe2\x80", false, "\xef\xbf\xbd\xef\xbf\xbd"},           // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(repair_utf8(c.bytes), c.repaired);
  }
  // Vertical tab and form feed count as white space here, though parse_json refuses them after a
  // document.
  EXPECT_EQ(trim_ascii(" \t key\n\v\f\r"), "key");
  EXPECT_EQ(trim_ascii("  "), "");
}

}  // namespace
}  // namespace orvex
