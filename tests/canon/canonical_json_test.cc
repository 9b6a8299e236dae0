// The canonical writer: numbers, strings, member order.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "canon/canon.h"
#include "canon/unicode_text.h"
#include "support/json_text.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::parsed;

// Pins the exact text canonical_json writes, since fingerprints hash that text and one changed
// byte would give a different key. The tests cover numbers, literals, string trimming and
// escaping, then member order, and check the helpers utf16_less and is_white_space directly. In
// the number table, input is JSON text to be parsed; in the string tables it is the raw content of
// a string value. The tests share no state and can run in any order.
struct TextCase {
  std::string input;
  std::string expected;
};

// Integers that fit a signed or unsigned 64-bit type keep every digit. Larger ones become doubles
// and are written with the shortest digits that identify the double, padded with zeros:
// 18446744073709551616 gives 18446744073709552000. Exponents appear from 1e21 upwards and below
// 1e-6, so 1e20 is written out in full while 1e-7 is not. Negative zero loses its sign.
TEST(CanonicalJson, numbers_take_one_spelling) {
  const TextCase cases[] = {
      {"1", "1"},
      {"1.0", "1"},
      {"1.00", "1"},
      {"1e0", "1"},
      {"-0", "0"},
      {"0.0", "0"},
      {"-0.0", "0"},
      {"12.50", "12.5"},
      {"100.0", "100"},
      {"123e-2", "1.23"},
      {"-1.5", "-1.5"},
      {"0.1", "0.1"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"0.000001", "0.000001"},
      {"1e-6", "0.000001"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"-1e-7", "-1e-7"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"1.2345e30", "1.2345e+30"},
      {"123456789012345678901", "123456789012345680000"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551616", "18446744073709552000"},
      {"-9223372036854775809", "-9223372036854776000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_json(parsed(c.input)), c.expected) << c.input;
  }
}

// JSON text has no spelling for these values, so they are built directly instead of parsed.
TEST(CanonicalJson, non_finite_numbers_are_null) {
  EXPECT_EQ(canonical_json(Json(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(canonical_json(Json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(canonical_json(Json(-std::numeric_limits<double>::infinity())), "null");
}

TEST(CanonicalJson, literals_and_empty_containers) {
  EXPECT_EQ(canonical_json(parsed("null")), "null");
  EXPECT_EQ(canonical_json(parsed("true")), "true");
  EXPECT_EQ(canonical_json(parsed("false")), "false");
  EXPECT_EQ(canonical_json(parsed("{}")), "{}");
  EXPECT_EQ(canonical_json(parsed("[]")), "[]");
  // Space between tokens goes and members are sorted, but array elements keep their order.
  EXPECT_EQ(canonical_json(parsed(" [ 1 , { \"b\" : [ ] , \"a\" : null } ] ")), "[1,{\"a\":null,\"b\":[]}]");
}

TEST(CanonicalJson, strings_are_trimmed_of_unicode_white_space) {
  // A hex escape takes as many hex digits as follow it, so "\x85a" would be read as one escape.
  // Splitting the literal before the letter a ends the escape where it should.
  const TextCase cases[] = {
      {"  a  ", "\"a\""},
      {"a", "\"a\""},
      {"\t\n\v\f\r a \r\n", "\"a\""},
      {"a b\tc", "\"a b\\tc\""},  // inner white space stays
      {"\xC2\x85" "a" "\xC2\xA0", "\"a\""},                           // U+0085, U+00A0
      {"\xE1\x9A\x80" "a" "\xE2\x80\x80", "\"a\""},                   // U+1680, U+2000
      {"\xE2\x80\x8A" "a" "\xE2\x80\xA8\xE2\x80\xA9", "\"a\""},       // U+200A, U+2028, U+2029
      {"\xE2\x80\xAF" "a" "\xE2\x81\x9F\xE3\x80\x80", "\"a\""},       // U+202F, U+205F, U+3000
      {"\xE2\x80\x8B" "a", "\"\xE2\x80\x8B" "a\""},                   // U+200B is not white space
      {"\xEF\xBB\xBF" "a", "\"\xEF\xBB\xBF" "a\""},                   // nor is U+FEFF
      {"\xE1\xA0\x8E" "a", "\"\xE1\xA0\x8E" "a\""},                   // nor U+180E
      {"   ", "\"\""},
      {"", "\"\""},
      {"\xE3\x80\x80\xE3\x80\x80", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_json(Json(c.input)), c.expected) << c.input;
  }
}

TEST(CanonicalJson, strings_escape_only_quote_backslash_and_controls) {
  const TextCase cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"a\bb\fc\nd\re\tf", R"("a\bb\fc\nd\re\tf")"},
      {"\b", R"("\b")"},  // U+0008 is not white space, so it is not trimmed
      {std::string("x\x00y", 3), R"("x\u0000y")"},
      {"x\x01y\x1fz", R"("x\u0001y\u001fz")"},
      {"x\x1by", R"("x\u001by")"},
      {"a/b", R"("a/b")"},
      {"a\x7f" "b", "\"a\x7f" "b\""},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8x", "\"x\""},  // U+2028 is trimmed, never escaped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_json(Json(c.input)), c.expected) << c.input;
  }
}

TEST(CanonicalJson, member_names_are_escaped_but_not_trimmed) {
  // Trimming names could make two members such as " a " and "a" collide, so only the value loses
  // its spaces.
  Json object = Json::object();
  object[" a "] = " x ";
  object["q\"\n"] = 1;
  EXPECT_EQ(canonical_json(object), R"({" a ":"x","q\"\n":1})");
}

TEST(CanonicalJson, members_follow_utf16_code_unit_order) {
  // U+10000 is written with a high surrogate (0xD800), which sorts before the
  // single code units U+E000 and U+FFFF although its code point is higher.
  Json object = Json::object();
  object["\xEF\xBF\xBF"] = 3;      // U+FFFF
  object["\xEE\x80\x80"] = 2;      // U+E000
  // In UTF-8 this name starts with byte 0xF0 and would sort after U+FFFF, which starts with 0xEF;
  // a plain byte comparison therefore fails this test.
  object["\xF0\x90\x80\x80"] = 1;  // U+10000
  // Its code units are 0xDBFF 0xDFFF, still below 0xE000, so even the highest code point comes
  // before U+E000.
  object["\xF4\x8F\xBF\xBF"] = 4;  // U+10FFFF
  object["\xED\x9F\xBF"] = 0;      // U+D7FF, below the surrogates
  object["b"] = -1;
  object["ab"] = -2;
  object["a"] = -3;
  object["B"] = -4;
  object["\xC3\xA9"] = -5;  // U+00E9
  EXPECT_EQ(canonical_json(object),
            "{\"B\":-4,\"a\":-3,\"ab\":-2,\"b\":-1,\"\xC3\xA9\":-5,\"\xED\x9F\xBF\":0,"
            "\"\xF0\x90\x80\x80\":1,\"\xF4\x8F\xBF\xBF\":4,\"\xEE\x80\x80\":2,\"\xEF\xBF\xBF\":3}");
}

TEST(CanonicalJson, utf16_order_compares_code_units) {
  using canon_detail::utf16_less;
  struct Case {
    std::string a, b;
    bool a_first;
  };
  // The order is strict: equal strings give false, and a prefix comes before the longer string.
  // U+10000 and U+10001 share the unit 0xD800, so the second units, 0xDC00 and 0xDC01, decide.
  const Case cases[] = {
      {"", "a", true},
      {"a", "", false},
      {"a", "ab", true},
      {"ab", "b", true},
      {"a", "a", false},
      {"\xF0\x90\x80\x80", "\xEE\x80\x80", true},           // U+10000 < U+E000
      {"\xEE\x80\x80", "\xF0\x90\x80\x80", false},
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x81", true},       // same high surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x90\x80\x80", false},      // U+1F600 > U+10000
      {"x\xF0\x90\x80\x80", "x\xEF\xBF\xBF", true},
      {"\xED\x9F\xBF", "\xF0\x90\x80\x80", true},           // U+D7FF < any surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_less(c.a, c.b), c.a_first) << c.a << " vs " << c.b;
  }
}

// The trimmed set is fixed so that fingerprints never change; this shows it is
// exactly the Unicode White_Space property of the ICU on this machine.
TEST(CanonicalJson, trimmed_set_is_the_white_space_property) {
  // Walks every code point, surrogates included, and stops at the first difference. An ICU whose
  // property differs makes this fail; the trimmed set itself stays as it is.
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(canon_detail::is_white_space(static_cast<char32_t>(c)), u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0)
        << std::hex << c;
  }
}

TEST(CanonicalJson, same_content_gives_same_text) {
  EXPECT_EQ(canonical_json(parsed(R"({"b": 1.0, "a": [ "x ", 2 ]})")),
            canonical_json(parsed(R"({"a":[" x",2.00],"b":1})")));
  // Array order carries meaning, so swapping elements must change the text.
  EXPECT_NE(canonical_json(parsed(R"({"a":[1,2]})")), canonical_json(parsed(R"({"a":[2,1]})")));
}

}  // namespace
}  // namespace orvex
