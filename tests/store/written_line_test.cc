// The quick reading of written lines never disagrees with the full line
// reader: a line it takes is one the full reader takes, with the same summary;
// the cases where the two could part (bad UTF-8, torn lines, duplicate keys,
// deep nesting, big integers, NUL, escapes, numbers at the edges) are either
// read alike or left to the full reader. And it does take the lines the
// program writes, which is what makes replay and the index build fast.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ledger_fixture.h"
#include "store/replay_line.h"
#include "store/written_line.h"

namespace orvex {
namespace {

using testkit::fingerprint;
using testkit::make_record;
using testkit::make_schema;

// Flattens a summary into one text, so that two readings can be compared and printed in a single
// assertion. has_last_hit is written beside last_hit_at to tell an absent time from an empty one.
// A member left out here would go uncompared in every test below.
std::string described(const LineSummary& s) {
  return std::to_string(static_cast<int>(s.kind)) + "|" + std::string(s.fingerprint) + "|" + std::string(s.at) + "|" +
         std::string(s.schema_id) + "|" + std::to_string(s.record_hits) + "|" + (s.has_last_hit ? "1" : "0") + "|" +
         std::string(s.last_hit_at) + "|" + s.schema_key + "|" + std::to_string(s.hits) + "|" + std::to_string(s.misses);
}

// A false quick only means that the quick reading declined, which is allowed for any line. A true
// quick with a false full is the pairing read_both reports as a failure.
struct Readings {
  bool quick = false;  // the quick reading took the line
  bool full = false;   // the full reader took it
};

// Reads the line both ways (each followed by padding, as in replay) and
// checks that they agree wherever the quick reading answers.
Readings read_both(const std::string& line) {
  std::string padded = line;
  padded.append(kLinePadding, 'x');  // padding that is no JSON at all
  // The view covers the line alone, while the padding lies behind it in the same buffer. It has to
  // be taken after the append, which may move the buffer.
  const std::string_view view(padded.data(), line.size());
  const auto quick = summarize_written_line(view);
  // The summary is turned into text before the next reader runs, so the comparison does not depend
  // on its members staying valid through a later read.
  const std::string quick_text = quick ? described(*quick) : "";
  const auto full = summarize_padded_line_fully(view);
  if (quick) {
    EXPECT_TRUE(full.has_value()) << "taken quickly but refused by the full reader: " << line;
    if (full) EXPECT_EQ(quick_text, described(*full)) << line;
  }
  // The combined reader is held to the full one in both directions: it must accept exactly the
  // same lines, whereas the quick reading may decline some of them.
  const auto either = summarize_padded_line(view);
  EXPECT_EQ(either.has_value(), full.has_value()) << line;
  if (either && full) EXPECT_EQ(described(*either), described(*full)) << line;
  return {quick.has_value(), full.has_value()};
}

// A record with its optional members set and with answers that hold every kind of JSON value:
// text, whole, negative and fractional numbers, both booleans, null, and empty as well as filled
// objects and arrays.
DecisionRecord full_record() {
  DecisionRecord r = make_record(7);
  r.last_hit_at = "2026-12-15T00:00:00.000Z";
  r.hits = 12;
  r.publisher = "ann";
  r.answers = Json{{"queue", Json{{"choice", "billing"}, {"confidence", 0.25}, {"tags", Json::array({1, -2, 3.5, true, false, nullptr, "x"})}}},
                   {"empty", Json::object()}, {"none", Json::array()}};
  // The raw literal keeps its backslashes, so the preview is itself JSON text with escapes, and
  // writing the record escapes them a second time.
  r.state_preview = R"({"body":"a \"quoted\" word\\ and a tab\t and / slash"})";
  return r;
}

// A put line in the written layout, with one member's value given as raw text.
std::string put_with(const std::string& member, const std::string& value) {
  // The values are raw JSON, so strings bring their own quotes. The order matters, since the line
  // is meant to look like one the program wrote.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"fingerprint", "\"" + fingerprint(7) + "\""},
      {"model", R"("default")"},
      {"schema_id", R"("support.route")"},
      {"schema_version", "1"},
      {"answers", R"({"queue":{"choice":"billing","confidence":0.25,"tags":[1,-2,3.5,true,false,null,"x"]},"empty":{},"none":[]})"},
      {"confidence", "0.9"},
      {"source", R"("mock")"},
      {"created_at", R"("2026-12-14T10:26:09.123Z")"},
      {"last_hit_at", R"("2026-12-15T00:00:00.000Z")"},
      {"hits", "12"},
      {"state_preview", R"("{\"body\":\"a \\\"quoted\\\" word\"}")"},
      {"publisher", R"("ann")"},
  };
  std::string line = R"({"t":"put","r":{)";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) line += ',';
    // The value is pasted in unchecked, which lets a case break the syntax or add members:
    // "1,\"hits\":2" for hits yields "hits":1,"hits":2. A name that is not in the list, such as
    // the empty one, leaves all the defaults in place.
    line += "\"" + members[i].first + "\":" + (members[i].first == member ? value : members[i].second);
  }
  return line + "}}";
}

// Arrays inside each other with nothing in the innermost: nested(3) gives [[[]]].
std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "[";
  for (int i = 0; i < levels; ++i) text += "]";
  return text;
}

TEST(WrittenLine, lines_the_program_writes_are_read_quickly_and_alike) {
  DecisionRecord bare = make_record(1);
  // Clearing these two optional members covers a put line that has no value for them.
  bare.confidence.reset();
  bare.state_preview.reset();
  DecisionRecord negative = make_record(2);
  // A negative version brings a minus sign into an integer member of the record.
  negative.schema_version = -4;
  const std::vector<std::string> written = {
      to_line(PutOp{full_record()}),
      to_line(PutOp{make_record(3)}),
      to_line(PutOp{bare}),
      to_line(PutOp{negative}),
      to_line(HitOp{fingerprint(3), "2026-12-16T10:00:00.000Z"}),
      to_line(MissOp{}),
      to_line(CountersOp{12, 345}),
      to_line(SchemaOp{make_schema("support.route", 3)}),
      to_line(SchemaOp{Json{{"version", 2}, {"id", "b"}, {"x", Json{{"id", "inner"}}}}}),
      to_line(SchemaOp{Json::object()}),
      put_with("", ""),
      put_with("state_preview", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC\""),  // valid UTF-8
  };
  for (const std::string& line : written) {
    const Readings read = read_both(line);
    // Here the quick reading must answer, not merely agree. If it declined these lines, the checks
    // in read_both would still pass and only the speed would be lost, unnoticed.
    EXPECT_TRUE(read.quick) << line;
    EXPECT_TRUE(read.full) << line;
  }
}

// One line and the full reader's verdict on it. What the quick reading does with the line is not
// part of the case, as read_both already checks that it agrees whenever it answers.
struct Case {
  const char* name;
  std::string line;
  bool full;  // what the full reader says
};

TEST(WrittenLine, edge_cases_are_read_alike_or_left_to_the_full_reader) {
  // A whole written line, for the cases that put stray bytes before or after it.
  const std::string put = to_line(PutOp{full_record()});
  // Answers sit inside two objects, so 125 levels make 127 in all and are taken, while 126 make
  // 128 and are refused. Hits are unsigned and end at 2^64 - 1, schema_version is signed and ends
  // at 2^63 - 1. Duplicate members are refused in the line and the record, but taken inside
  // answers and schema documents. The text with a NUL inside is built with its length of 5,
  // because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      // Bad UTF-8 inside a string, and bytes outside strings.
      {"cut two-byte sequence", put_with("source", "\"a\xC3\""), false},
      {"overlong encoding", put_with("source", "\"\xC0\xAF\""), false},
      {"encoded surrogate", put_with("source", "\"\xED\xA0\x80\""), false},
      {"cut three-byte sequence", put_with("state_preview", "\"\xE2\x82\""), false},
      {"beyond U+10FFFF", put_with("model", "\"\xF4\x90\x80\x80\""), false},
      {"lone continuation byte", put_with("model", "\"\x80\""), false},
      {"non-ASCII outside strings", put + "\xC3\xA9", false},
      // NUL and other control characters.
      {"NUL inside a string", put_with("source", std::string("\"a\0b\"", 5)), false},
      {"NUL after the object", put + std::string(1, '\0'), false},
      {"NUL first", std::string(1, '\0') + put, false},
      {"raw tab inside a string", put_with("source", "\"a\tb\""), false},
      {"raw line feed-like control", put_with("source", "\"a\x1f\""), false},
      {"DEL inside a string", put_with("source", "\"a\x7f\""), true},
      // Duplicate members.
      {"duplicate t", R"({"t":"miss","t":"miss"})", false},
      {"duplicate hits in the record", put_with("hits", "1,\"hits\":2"), false},
      {"duplicate fpr", R"({"t":"hit","fpr":"a","fpr":"b","at":"x"})", false},
      {"duplicate keys inside answers", put_with("answers", R"({"a":1,"a":2})"), true},
      {"duplicate id in a schema document", R"({"t":"schema","s":{"id":"a","id":"b","version":2}})", true},
      {"id that is no string", R"({"t":"schema","s":{"id":5,"version":2}})", true},
      {"version that is a double", R"({"t":"schema","s":{"id":"a","version":2.0}})", true},
      {"version of 19 digits", R"({"t":"schema","s":{"id":"a","version":1000000000000000000}})", true},
      {"schema document that is no object", R"({"t":"schema","s":[1,2]})", true},
      // Nesting.
      {"answers 40 deep", put_with("answers", nested(40)), true},
      {"answers 124 deep (the most the program writes)", put_with("answers", nested(124)), true},
      {"answers 125 deep (the most the reader takes)", put_with("answers", nested(125)), true},
      {"answers 126 deep", put_with("answers", nested(126)), false},
      {"answers 300 deep", put_with("answers", nested(300)), false},
      {"unclosed array", put_with("answers", "[[1]"), false},
      // Integers and numbers at the edges.
      {"hits of 18 digits", put_with("hits", "999999999999999999"), true},
      {"hits at the top of 64 bits", put_with("hits", "18446744073709551615"), true},
      {"hits past 64 bits", put_with("hits", "18446744073709551616"), false},
      {"negative hits", put_with("hits", "-1"), false},
      {"hits with a fraction", put_with("hits", "1.0"), false},
      {"hits with a leading zero", put_with("hits", "01"), false},
      {"schema_version past signed 64 bits", put_with("schema_version", "9223372036854775808"), false},
      {"schema_version at the bottom of 64 bits", put_with("schema_version", "-9223372036854775808"), true},
      {"schema_version -0", put_with("schema_version", "-0"), true},
      {"big integer in answers", put_with("answers", "[123456789012345678901234567890]"), false},
      {"integer of 19 digits in answers", put_with("answers", "[1234567890123456789,-1234567890123456789]"), true},
      {"exponent in answers", put_with("answers", "[1.5e3,2E-2]"), true},
      {"huge exponent in answers", put_with("answers", "[1e999]"), false},
      {"leading zero in answers", put_with("answers", "[01]"), false},
      {"bare minus in answers", put_with("answers", "[-]"), false},
      {"point without digits", put_with("confidence", "1."), false},
      {"point first", put_with("confidence", ".5"), false},
      {"confidence that is text", put_with("confidence", "\"high\""), false},
      {"counters past 64 bits", R"({"t":"counters","hits":18446744073709551616,"misses":0})", false},
      // Escapes.
      {"\\u escape", put_with("state_preview", R"("\u0041\u00e9")"), true},
      {"lone surrogate escape", put_with("state_preview", R"("\ud800")"), false},
      {"unknown escape", put_with("state_preview", R"("\x41")"), false},
      {"escaped fingerprint", R"({"t":"hit","fpr":"a\"b","at":"x"})", true},
      {"escaped member name", put_with("answers", R"({"a\"b":1})"), true},
      {"escape cut at the end", R"({"t":"hit","fpr":"a\)", false},
      // Layout: whitespace, other member orders, other kinds.
      {"space after a colon", R"({"t": "miss"})", true},
      {"carriage return at the end", R"({"t":"miss"})" "\r", true},
      {"byte order mark first", "\xEF\xBB\xBF" R"({"t":"miss"})", false},
      {"members in another order", R"({"fpr":"a","at":"x","t":"hit"})", true},
      {"unknown member", R"({"t":"miss","x":1})", true},
      {"unknown kind", R"({"t":"forget"})", false},
      {"two objects on a line", R"({"t":"miss"}{"t":"miss"})", false},
      {"not JSON", "not json at all", false},
      {"publisher null", put_with("publisher", "null"), true},
      {"publisher a number", put_with("publisher", "5"), false},
      {"last_hit_at a number", put_with("last_hit_at", "5"), false},
  };
  for (const Case& c : cases) {
    // The trace also labels failures raised inside read_both, which knows the line but not the
    // name of its case.
    SCOPED_TRACE(c.name);
    const Readings read = read_both(c.line);
    EXPECT_EQ(read.full, c.full);
  }
}

TEST(WrittenLine, every_torn_prefix_of_a_written_line_is_read_alike) {
  const std::vector<std::string> lines = {to_line(PutOp{full_record()}), to_line(SchemaOp{make_schema("support.route")}),
                                          to_line(HitOp{fingerprint(3), "2026-12-16T10:00:00.000Z"}),
                                          to_line(CountersOp{12, 345})};
  for (const std::string& line : lines) {
    // The sizes run from the empty line to the line that lacks just its last brace.
    for (std::size_t size = 0; size < line.size(); ++size) {
      SCOPED_TRACE(size);
      // read_both copies the prefix and pads it, so the bytes behind the cut are padding and not
      // the rest of the real line. A reader that ran past the end would meet text that cannot
      // complete the object.
      const Readings read = read_both(line.substr(0, size));
      // The outer object closes with the line's last byte, so no shorter prefix is complete and
      // the quick reading has to decline each one.
      EXPECT_FALSE(read.quick);
    }
  }
}

TEST(WrittenLine, random_damage_to_written_lines_is_read_alike) {
  const std::vector<std::string> lines = {to_line(PutOp{full_record()}), to_line(SchemaOp{make_schema("support.route")}),
                                          to_line(HitOp{fingerprint(3), "2026-12-16T10:00:00.000Z"}),
                                          to_line(CountersOp{12, 345}), to_line(MissOp{})};
  // JSON punctuation, parts of numbers and escapes, control characters, and bytes that are broken
  // UTF-8 when they stand alone. A list of single characters has no terminator, so sizeof below is
  // exactly the number of choices, 24.
  static const char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '1', '-', '.', 'e', 'u', 'n', ' ',
                                '\0', '\x1f', '\x7f', '\x80', '\xC3', '\xED', '\xF4', '\xFF'};
  // The seed is fixed and the standard defines this generator's sequence, so a failing round comes
  // back on the next run.
  std::mt19937_64 random(20261216);
  for (int round = 0; round < 20000; ++round) {
    std::string line = lines[random() % lines.size()];
    const int changes = 1 + static_cast<int>(random() % 3);
    // Erasing can shorten the line, and an empty one would make the modulo below divide by zero.
    for (int i = 0; i < changes && !line.empty(); ++i) {
      const std::size_t at = random() % line.size();
      const char byte = kBytes[random() % sizeof kBytes];
      switch (random() % 3) {
        case 0: line[at] = byte; break;
        // The position is below the size, so an inserted byte lands before an existing one and
        // never behind the last.
        case 1: line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        default: line.erase(at, 1); break;
      }
    }
    // The result is ignored, since damage can leave a line valid, for instance when one digit
    // replaces another. Only the agreement checked inside counts.
    read_both(line);
    // The checks in read_both do not end the test, so the loop looks for a failure itself.
    // Otherwise one disagreement could repeat over thousands of rounds and bury the first.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "stopped at round " << round;
      return;
    }
  }
}

}  // namespace
}  // namespace orvex
