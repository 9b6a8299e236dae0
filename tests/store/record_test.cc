// The ledger's line format: exact text of every kind of line, what the reader
// accepts and refuses, and the timestamp text.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "store/record.h"

namespace orvex {
namespace {

// A stand-alone 64-digit hex text, shared by the records built here and by the expected lines.
// Those lines are raw strings cut open around it, so a change here carries through to both sides
// of the comparison.
const std::string kFpr = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Base record that the tests copy and then alter. It leaves last_hit_at, hits, state_preview and
// publisher at their defaults, and the expected text for "put without publisher" shows how these
// are written: null, 0, null, and no publisher member at all.
DecisionRecord bundle_record() {
  DecisionRecord r;
  r.fingerprint = kFpr;
  r.model = "default";
  r.schema_id = "support.route";
  r.schema_version = 1;
  r.answers = Json::parse(R"({"queue":{"choice":"billing","confidence":0.9,"probabilities":{"billing":0.9}}})");
  r.confidence = 0.9;
  r.source = "shared";
  r.created_at = "2026-12-14T10:26:09.123Z";
  return r;
}

// One operation paired with the exact bytes it must be written as. The name goes into the failure
// trace.
struct WriteCase {
  const char* name;
  LogOp op;
  std::string line;
};

// Three checks per case: the operation gives the exact line, the line reads back as the same kind
// of operation, and writing that again gives the same bytes. The second write stands in for
// comparing the fields one by one.
TEST(LineFormat, writes_every_kind_of_line_exactly_and_reads_it_back) {
  DecisionRecord full = bundle_record();
  full.last_hit_at = "2026-12-15T00:00:00.000Z";
  // The largest unsigned 64-bit value. It must keep its last digit, which a detour through double
  // would lose.
  full.hits = 18446744073709551615u;
  full.state_preview = "{\"subject\":\"refund\"}";
  full.publisher = "acme";
  // The smallest signed 64-bit value, built by subtraction because 9223372036854775808 without its
  // sign does not fit a signed 64-bit literal.
  full.schema_version = -9223372036854775807 - 1;

  DecisionRecord odd = bundle_record();
  // The keys stand in reverse order so that the test shows sorted output: "b","a" goes in and
  // "a","b" is expected. The number 1e21 is expected back as 1e+21, while the whole numbers stay
  // without a fraction.
  odd.answers = Json::parse(R"({"b":1,"a":[2,-3,1.5,1e21,null,true,"x"]})");
  // A whole-valued confidence must be written as 1.0, not 1, so that it stays a floating-point
  // number in the text.
  odd.confidence = 1.0;
  odd.source = "caf\u00e9 \u2192 \"q\" \\ \n\t\x01\x1f";

  const std::vector<WriteCase> cases = {
      {"miss", MissOp{}, R"({"t":"miss"})"},
      {"hit", HitOp{kFpr, "2026-12-14T10:26:09.123Z"},
       R"({"t":"hit","fpr":")" + kFpr + R"(","at":"2026-12-14T10:26:09.123Z"})"},
      {"counters", CountersOp{12, 3}, R"({"t":"counters","hits":12,"misses":3})"},
      {"counters at the limit", CountersOp{18446744073709551615u, 0},
       R"({"t":"counters","hits":18446744073709551615,"misses":0})"},
      {"schema",
       SchemaOp{Json::parse(R"({"version":1,"redaction":{"mask":["email"],"drop":["ticket_id"]},"id":"support.route",
                                "questions":{"queue":{"type":"choice","options":["billing","technical","sales"],
                                "instructions":"Which team should handle this ticket"}}})")},
       R"({"t":"schema","s":{"id":"support.route","questions":{"queue":{"instructions":"Which team should handle this ticket","options":["billing","technical","sales"],"type":"choice"}},"redaction":{"drop":["ticket_id"],"mask":["email"]},"version":1}})"},
      {"put without publisher", PutOp{bundle_record()},
       R"({"t":"put","r":{"fingerprint":")" + kFpr +
           R"(","model":"default","schema_id":"support.route","schema_version":1,"answers":{"queue":{"choice":"billing","confidence":0.9,"probabilities":{"billing":0.9}}},"confidence":0.9,"source":"shared","created_at":"2026-12-14T10:26:09.123Z","last_hit_at":null,"hits":0,"state_preview":null}})"},
      {"put with every field", PutOp{full},
       R"({"t":"put","r":{"fingerprint":")" + kFpr +
           R"(","model":"default","schema_id":"support.route","schema_version":-9223372036854775808,"answers":{"queue":{"choice":"billing","confidence":0.9,"probabilities":{"billing":0.9}}},"confidence":0.9,"source":"shared","created_at":"2026-12-14T10:26:09.123Z","last_hit_at":"2026-12-15T00:00:00.000Z","hits":18446744073709551615,"state_preview":"{\"subject\":\"refund\"}","publisher":"acme"}})"},
      {"put with sorted answers, escapes and UTF-8", PutOp{odd},
       R"({"t":"put","r":{"fingerprint":")" + kFpr +
           R"(","model":"default","schema_id":"support.route","schema_version":1,"answers":{"a":[2,-3,1.5,1e+21,null,true,"x"],"b":1},"confidence":1.0,"source":"café → \"q\" \\ \n\t\u0001\u001f","created_at":"2026-12-14T10:26:09.123Z","last_hit_at":null,"hits":0,"state_preview":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_line(c.op), c.line);
    const auto read = from_line(c.line);
    // Must come before the dereferences below. A failed ASSERT leaves the whole test, so later
    // cases do not run either.
    ASSERT_TRUE(read.has_value()) << read.error();
    // The index tells which alternative the variant holds, so a line read as the wrong kind fails
    // here rather than in the text comparison.
    EXPECT_EQ(read->index(), c.op.index());
    EXPECT_EQ(to_line(*read), c.line);
  }
}

TEST(LineFormat, reads_record_fields_with_their_types) {
  const auto read = from_line(to_line(PutOp{bundle_record()}));
  ASSERT_TRUE(read.has_value());
  // The reference points into the result held by read, so read must outlive it. std::get throws if
  // the line came back as another kind of operation.
  const DecisionRecord& r = std::get<PutOp>(*read).r;
  EXPECT_EQ(r.fingerprint, kFpr);
  EXPECT_EQ(r.schema_version, 1);
  ASSERT_TRUE(r.confidence.has_value());
  EXPECT_EQ(*r.confidence, 0.9);
  // The first two were written as null and the publisher was left out of the line. Both forms must
  // read as an empty optional.
  EXPECT_FALSE(r.last_hit_at.has_value());
  EXPECT_FALSE(r.state_preview.has_value());
  EXPECT_FALSE(r.publisher.has_value());
  EXPECT_EQ(r.answers, bundle_record().answers);
  // Integers in answers come back with the same kinds the JSON reader gives them.
  EXPECT_TRUE(r.answers["queue"]["probabilities"]["billing"].is_number_float());

  // Covers the number kinds a document can hold: unsigned, negative, the 64-bit maximum and a
  // fraction.
  const auto ints = from_line(R"({"t":"schema","s":{"n":5,"m":-5,"big":18446744073709551615,"f":2.5}})");
  ASSERT_TRUE(ints.has_value());
  EXPECT_EQ(std::get<SchemaOp>(*ints).s, parse_json(R"({"n":5,"m":-5,"big":18446744073709551615,"f":2.5})").value());
  // Needed besides the equality above, because Json compares numbers by value across kinds: a 5
  // stored as 5.0 would still compare equal.
  EXPECT_TRUE(std::get<SchemaOp>(*ints).s["n"].is_number_unsigned());
  EXPECT_TRUE(std::get<SchemaOp>(*ints).s["m"].is_number_integer());
}

// JSON has no text for NaN or infinity. The record must still give a readable line, at the price
// of the value: it comes back as no confidence at all.
TEST(LineFormat, writes_non_finite_confidence_as_null) {
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    DecisionRecord r = bundle_record();
    r.confidence = bad;
    const std::string line = to_line(PutOp{r});
    // The comma belongs to the search text, so that null is matched as the complete value.
    EXPECT_NE(line.find(R"("confidence":null,)"), std::string::npos) << line;
    const auto read = from_line(line);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(std::get<PutOp>(*read).r.confidence.has_value());
  }
}

TEST(LineFormat, writes_doubles_in_shortest_round_trip_form) {
  // The hard cases for exact reading: fractions with no finite binary form, the smallest subnormal
  // and the largest finite double. They are compared for exact equality, with no tolerance.
  for (const double value : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123456.789, -0.25}) {
    DecisionRecord r = bundle_record();
    r.confidence = value;
    const auto read = from_line(to_line(PutOp{r}));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::get<PutOp>(*read).r.confidence, value);
  }
  DecisionRecord r = bundle_record();
  r.confidence = 0.1;
  // The round trip above would also pass for 0.10000000000000001, which reads as the same double.
  // Searching for 0.1 with the comma behind it pins the short form.
  EXPECT_NE(to_line(PutOp{r}).find(R"("confidence":0.1,)"), std::string::npos);
}

// A record line with `members` in place of the record's usual members.
std::string put_line(const std::string& members) { return R"({"t":"put","r":{)" + members + "}}"; }

// The required members of a record except hits, which the cases append themselves: with it the
// record is accepted, without it refused. The one-letter fingerprint is accepted too, so the
// reader does not check its form.
const std::string kFields =
    R"("fingerprint":"f","model":"m","schema_id":"s","schema_version":1,"answers":{},"source":"x","created_at":"c")";

// A line and whether the reader must take it. The reason for a refusal is printed on failure but
// not compared.
struct ReadCase {
  const char* name;
  std::string line;
  bool accepted;
};

TEST(LineFormat, accepts_and_rejects_lines_by_the_format_rules) {
  const std::vector<ReadCase> cases = {
      // The tag.
      {"miss", R"({"t":"miss"})", true},
      {"miss with other members", R"({"x":1,"t":"miss","fpr":5})", true},
      {"tag in capitals", R"({"t":"Put","r":{}})", false},
      {"unknown tag", R"({"t":"delete"})", false},
      {"no tag", R"({"fpr":"a","at":"b"})", false},
      {"tag twice, same value", R"({"t":"miss","t":"miss"})", false},
      {"tag not a string", R"({"t":1})", false},
      {"tag written with an escape", R"({"\u0074":"miss"})", true},
      {"not an object", R"(["t","miss"])", false},
      {"not JSON", R"({"t":"miss")", false},
      {"empty", "", false},
      // Whitespace and trailing content.
      {"surrounding whitespace", " \t{\"t\":\"miss\"} \r", true},
      {"second value after the first", R"({"t":"miss"} {"t":"miss"})", false},
      {"garbage after the value", R"({"t":"miss"}x)", false},
      // Hit lines.
      {"hit with extra member", R"({"t":"hit","fpr":"a","at":"b","n":5})", true},
      {"hit without at", R"({"t":"hit","fpr":"a"})", false},
      {"hit with fpr twice", R"({"t":"hit","fpr":"a","fpr":"a","at":"b"})", false},
      {"hit with numeric fpr", R"({"t":"hit","fpr":1,"at":"b"})", false},
      // Counters lines.
      {"counters", R"({"misses":0,"t":"counters","hits":18446744073709551615})", true},
      {"counters beyond 64 bits", R"({"t":"counters","hits":18446744073709551616,"misses":0})", false},
      {"counters negative", R"({"t":"counters","hits":-1,"misses":0})", false},
      {"counters with fraction", R"({"t":"counters","hits":1.0,"misses":0})", false},
      {"counters with exponent", R"({"t":"counters","hits":1e2,"misses":0})", false},
      {"counters missing misses", R"({"t":"counters","hits":1})", false},
      {"counters as text", R"({"t":"counters","hits":"1","misses":0})", false},
      // Schema lines.
      {"schema of any value", R"({"t":"schema","s":[1,"x"]})", true},
      {"schema null", R"({"t":"schema","s":null})", true},
      {"schema missing", R"({"t":"schema"})", false},
      {"schema twice", R"({"t":"schema","s":{},"s":{}})", false},
      // Put lines.
      {"minimal record", put_line(kFields + R"(,"hits":0)"), true},
      {"record with unknown members", put_line(kFields + R"(,"hits":0,"extra":{"deep":[1]})"), true},
      {"record with nulls for optional members",
       put_line(kFields + R"(,"hits":0,"confidence":null,"last_hit_at":null,"state_preview":null,"publisher":null)"),
       true},
      {"record with integer confidence", put_line(kFields + R"(,"hits":0,"confidence":1)"), true},
      {"record without hits", put_line(kFields), false},
      {"record without fingerprint", put_line(R"("model":"m","schema_id":"s","schema_version":1,"answers":{},"source":"x","created_at":"c","hits":0)"), false},
      {"record without answers", put_line(R"("fingerprint":"f","model":"m","schema_id":"s","schema_version":1,"source":"x","created_at":"c","hits":0)"), false},
      {"record with a member twice", put_line(kFields + R"(,"hits":0,"model":"m")"), false},
      {"record with an optional member twice", put_line(kFields + R"(,"hits":0,"publisher":null,"publisher":"p")"), false},
      {"schema_version with fraction", put_line(R"("fingerprint":"f","model":"m","schema_id":"s","schema_version":1.0,"answers":{},"source":"x","created_at":"c","hits":0)"), false},
      {"schema_version beyond signed 64 bits", put_line(R"("fingerprint":"f","model":"m","schema_id":"s","schema_version":9223372036854775808,"answers":{},"source":"x","created_at":"c","hits":0)"), false},
      {"negative schema_version", put_line(R"("fingerprint":"f","model":"m","schema_id":"s","schema_version":-3,"answers":{},"source":"x","created_at":"c","hits":0)"), true},
      {"negative hits", put_line(kFields + R"(,"hits":-1)"), false},
      {"confidence as text", put_line(kFields + R"(,"hits":0,"confidence":"0.9")"), false},
      {"last_hit_at as number", put_line(kFields + R"(,"hits":0,"last_hit_at":5)"), false},
      {"publisher as false", put_line(kFields + R"(,"hits":0,"publisher":false)"), false},
      {"record not an object", R"({"t":"put","r":[]})", false},
      {"record twice", R"({"t":"put","r":{},"r":{}})", false},
      {"invalid UTF-8 in a text", std::string(R"({"t":"hit","fpr":"a)") + "\xff" + R"(","at":"b"})", false},
  };
  for (const auto& c : cases) {
    const auto read = from_line(c.line);
    // EXPECT lets the remaining cases run after a failure. The error is asked for only when there
    // is no value.
    EXPECT_EQ(read.has_value(), c.accepted) << c.name << ": " << c.line << " → " << (read ? "" : read.error());
  }
}

TEST(LineFormat, reads_null_or_missing_optional_members_as_absent_and_integer_confidence_as_float) {
  // Shows both forms of absence at once: last_hit_at is null, while state_preview and publisher
  // are missing.
  const auto read = from_line(put_line(kFields + R"(,"hits":7,"confidence":1,"last_hit_at":null)"));
  ASSERT_TRUE(read.has_value());
  const DecisionRecord& r = std::get<PutOp>(*read).r;
  EXPECT_EQ(r.hits, 7u);
  EXPECT_EQ(r.confidence, std::optional<double>(1.0));
  // One check for three optionals: the expression is true as soon as one of them holds a value.
  EXPECT_FALSE(r.last_hit_at || r.state_preview || r.publisher);
  // The integer 1 is written back as 1.0, so a line from another writer need not come back byte
  // for byte.
  EXPECT_NE(to_line(PutOp{r}).find(R"("confidence":1.0,)"), std::string::npos);
}

TEST(LineFormat, limits_nesting_to_127_levels) {
  // The line's object is the first level; `depth - 1` arrays nest inside it.
  const auto nested = [](int depth) {
    // For depth 127 this gives the object and 126 arrays, the innermost empty. Depth 128 adds one
    // array and must be refused.
    return R"({"t":"schema","s":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(from_line(nested(127)).has_value());
  EXPECT_FALSE(from_line(nested(128)).has_value());
  // The limit holds for lines longer than any seen before, too.
  const std::string padding(100000, 'x');
  // Puts 100,000 characters in the unknown member "p", ahead of the nested part. The reader skips
  // that member, so the outcome must again depend on depth alone.
  const auto long_nested = [&](int depth) {
    return R"({"t":"schema","p":")" + padding + R"(","s":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(from_line(long_nested(127)).has_value());
  EXPECT_FALSE(from_line(long_nested(128)).has_value());
}

// Json nested `depth` levels: arrays, objects, or the two in turn.
Json nested_value(std::size_t depth, bool objects_too) {
  // Starts from a bare number, which has depth 0, and wraps it once per round, so the result has
  // exactly the depth asked for.
  Json value = 1;
  for (std::size_t level = 0; level < depth; ++level) {
    // Wraps from the inside out, with objects on even rounds. Depth 3 with objects_too gives
    // {"k":[{"k":1}]}. Json::array states that a one-element array is meant, and the move avoids
    // copying the growing value each round.
    value = objects_too && level % 2 == 0 ? Json{{"k", std::move(value)}} : Json::array({std::move(value)});
  }
  return value;
}

// The depth checks say yes exactly when the line written is one the reader
// takes back, right at the limit and on either side of it.
TEST(LineFormat, depth_checks_agree_with_the_reader_on_what_it_takes_back) {
  // Depth counts containers: a number is 0 and an empty array already 1. In the third sample the
  // outer object, the array "a", the object inside it and the array "b" make 4.
  EXPECT_EQ(nesting_depth(Json(1)), 0u);
  EXPECT_EQ(nesting_depth(Json::array()), 1u);
  EXPECT_EQ(nesting_depth(Json::parse(R"({"a":[1,{"b":[]}],"c":2})")), 4u);
  for (const bool objects_too : {false, true}) {
    // The range spans both limits, 124 for answers and 125 for schemas, with accepted and refused
    // depths on either side.
    for (std::size_t depth = 120; depth <= 130; ++depth) {
      SCOPED_TRACE(std::to_string(depth) + (objects_too ? " mixed" : " arrays"));
      DecisionRecord record = bundle_record();
      record.answers = nested_value(depth, objects_too);
      EXPECT_EQ(nesting_depth(record.answers), depth);
      EXPECT_EQ(check_answers_depth(record.answers).has_value(), from_line(put_line(record)).has_value());
      // How 124 fits into 127: the line's object and the record take two levels, the answers 124,
      // and the number at the core one more. The limit test above ends in an empty array and so
      // has no such value to count.
      EXPECT_EQ(check_answers_depth(record.answers).has_value(), depth <= 124);

      // The document's own object is one level, so questions gets depth - 1 and the whole is depth
      // levels deep.
      const Json document = {{"id", "s"}, {"version", 1}, {"questions", nested_value(depth - 1, objects_too)}};
      EXPECT_EQ(check_schema_depth(document).has_value(), from_line(to_line(SchemaOp{document})).has_value());
      // One more than for answers, because the document lies directly in the line's object, with
      // no record between them.
      EXPECT_EQ(check_schema_depth(document).has_value(), depth <= 125);
    }
  }
  // Uses the first refused depth for each check, 125 here and 126 below, and fixes the message
  // text with the limit it names.
  EXPECT_EQ(check_answers_depth(nested_value(125, false)).error(),
            "answers nest deeper than 124 levels, the most the ledger stores");
  EXPECT_EQ(check_schema_depth(nested_value(126, false)).error(),
            "schema document nests deeper than 125 levels, the most the ledger stores");
}

TEST(LineFormat, padded_reading_agrees_with_plain_reading) {
  std::string buffer = R"({"t":"hit","fpr":"a","at":"b"})";
  const std::size_t length = buffer.size();
  // The bytes behind the line are a complete second line, followed by kLinePadding spaces that
  // keep the memory past the view readable. A reader that ran past the view's end would meet a
  // second value instead of harmless blanks.
  buffer += "{\"t\":\"miss\"}\n" + std::string(kLinePadding, ' ');
  const auto read = from_padded_line(std::string_view(buffer.data(), length));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(to_line(*read), buffer.substr(0, length));
  // Cuts off the closing brace, which still lies in the buffer one byte past the view. The line
  // must be refused, so the view's length decides where it ends, not the bytes that follow.
  EXPECT_FALSE(from_padded_line(std::string_view(buffer.data(), length - 1)).has_value());
}

TEST(Timestamp, formats_utc_with_truncated_milliseconds) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point at;
    const char* text;
  };
  // Turns a calendar date into midnight UTC as a time point, to which the cases add hours and
  // smaller units.
  const auto date = [](int y, unsigned m, unsigned d) { return sys_days(year_month_day(year(y), month(m), day(d))); };
  // Fractions are cut, not rounded: 123,999 microseconds give .123 and 999,999 nanoseconds give
  // .000. Times before 1970 come out as the epoch itself. The dates cover the leap day of 2000,
  // the March after a February without one in 2100, and the last second of a leap year.
  const std::vector<Case> cases = {
      {system_clock::time_point(milliseconds(500)), "1970-01-01T00:00:00.500Z"},
      {system_clock::time_point(nanoseconds(999'999)), "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point(seconds(-1)), "1970-01-01T00:00:00.000Z"},
      {date(1969, 12, 31) + hours(23), "1970-01-01T00:00:00.000Z"},
      {date(2026, 12, 14) + hours(10) + minutes(26) + seconds(9) + microseconds(123'999), "2026-12-14T10:26:09.123Z"},
      {date(2000, 2, 29) + hours(23) + minutes(59) + seconds(59) + milliseconds(999), "2000-02-29T23:59:59.999Z"},
      {date(2100, 3, 1), "2100-03-01T00:00:00.000Z"},
      {date(2024, 12, 31) + seconds(86399), "2024-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.at), c.text);
  // Without an argument the value depends on when the test runs, so just the length is compared,
  // 24 characters.
  EXPECT_EQ(utc_timestamp().size(), std::string("2026-12-14T10:26:09.123Z").size());
}

}  // namespace
}  // namespace orvex
