// The byte-level checks that let the redaction skip its regular expressions
// must never skip a match. Random texts and names are redacted and compared
// with the plain expressions applied to every text, with no checks at all.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unicode/utf8.h>

#include "canon/canon.h"
#include "canon/patterns.h"
#include "util/json.h"

namespace orvex {
namespace {

RE2::Options latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// The code's own expressions, matched plainly on every text.
const RE2 kVolatileName(piece(canon_detail::kVolatileNamePattern));
const RE2 kEmail(piece(canon_detail::kEmailPattern));
const RE2 kLongNumber(piece(canon_detail::kLongNumberPattern), latin1());
const RE2 kPhone(piece(canon_detail::kPhonePattern), latin1());

std::string plain_substitutions(std::string text) {
  RE2::GlobalReplace(&text, kEmail, "<email>");
  RE2::GlobalReplace(&text, kLongNumber, "<num>");
  RE2::GlobalReplace(&text, kPhone, "<phone>");
  return text;
}

std::string random_text(std::mt19937& random, const std::vector<std::string>& alphabet, int max_length) {
  std::uniform_int_distribution<int> length(0, max_length);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (int i = length(random); i > 0; --i) text += alphabet[pick(random)];
  return text;
}

TEST(FixedPatterns, substitutions_match_the_plain_expressions) {
  // Digits weigh heavily so that numbers and phone numbers of every shape occur,
  // many of them just at the edge of matching.
  const std::vector<std::string> digits_and_separators = {
      "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "1", "5", "9", " ", "-", ".", "(", ")", "\t", "\v", "+"};
  const std::vector<std::string> anything = {
      "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", " ", "-", ".", "(", ")", "\t", "\n", "\v", "\f", "\r", "+",
      "_", "a", "Z", "k", "s", "@", "@x.co", ":", ",", "/", "co", "\xC3\xA9", "\xC2\xA0", "\xC5\xBF", "\xE2\x84\xAA",
      "\xEF\xBC\x91" /* fullwidth digit one */};
  std::mt19937 random(20240501);
  int emails = 0;
  int numbers = 0;
  int phones = 0;
  for (int i = 0; i < 60000; ++i) {
    const std::string text = random_text(random, i % 2 ? anything : digits_and_separators, i % 2 ? 40 : 14) +
                             random_text(random, anything, 3) + random_text(random, digits_and_separators, 12);
    const std::string expected = plain_substitutions(text);
    emails += expected.find("<email>") != std::string::npos ? 1 : 0;
    numbers += expected.find("<num>") != std::string::npos ? 1 : 0;
    phones += expected.find("<phone>") != std::string::npos ? 1 : 0;
    ASSERT_EQ(canonical_json(redact(Json(text), {})), canonical_json(Json(expected))) << text;
  }
  // The sample exercises every rewriting, not only the skipping.
  EXPECT_GT(emails, 500);
  EXPECT_GT(numbers, 500);
  EXPECT_GT(phones, 10000);
}

TEST(FixedPatterns, volatile_names_match_the_plain_expression) {
  const std::vector<std::string> alphabet = {"i", "d", "I", "D", "t", "T", "s", "S", "_", "u", "g", "a", "e", "m",
                                             "p", "c", "n", "o", "r", "E", "A", "x", "\xC5\xBF", "\xE2\x84\xAA",
                                             "\n", "id", "ts", "time", "date", "At", "_at", "_id", "Ts", "Nonce", "stamp", "ce"};
  std::mt19937 random(7);
  int volatile_count = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string name = random_text(random, alphabet, 6);
    Json state = Json::object();
    state[name] = 1;
    const bool expected_volatile = RE2::PartialMatch(name, kVolatileName);
    volatile_count += expected_volatile ? 1 : 0;
    ASSERT_EQ(redact(state, {}).empty(), expected_volatile) << name;
  }
  EXPECT_GT(volatile_count, 1000);
}

// The volatile-name check relies on the case folding of this RE2: only s and k
// have partners outside ASCII.
TEST(FixedPatterns, case_folding_reaches_only_two_non_ascii_letters) {
  const RE2 letter("(?i)^[a-z]$");
  std::vector<UChar32> non_ascii;
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char bytes[4];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    if (RE2::FullMatch(re2::StringPiece(bytes, static_cast<std::size_t>(length)), letter)) non_ascii.push_back(c);
  }
  EXPECT_EQ(non_ascii, (std::vector<UChar32>{0x17F, 0x212A}));
}

}  // namespace
}  // namespace orvex
