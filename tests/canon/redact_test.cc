// The redaction walk, the keep filter and the rules read from a schema.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canon/canon.h"
#include "support/json_text.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::parsed;

// Runs JSON states through redact and compares the canonical text of the result, so one string
// comparison shows both which members survive and how values were rewritten. Rules are given
// directly as RedactionRules, or read out of a schema document by redaction_rules and
// canonical_state. Most tests are tables of small cases, each carrying its own text or label as
// the failure message. The later tests cover what canonical text cannot show or small tables
// cannot reach: the kind of a sorted number, an untouched input, the nesting limit and very long
// strings.
std::string redacted_text(const Json& state, const RedactionRules& rules = {}) {
  return canonical_json(redact(state, rules));
}

// Id and version are set here and not read from the document, so a test may pass a document as
// bare as {}. Only the document text varies between callers.
Schema schema_with(std::string_view document_text) {
  Schema schema;
  schema.id = "support.route";
  schema.version = 1;
  schema.document = parsed(document_text);
  return schema;
}

// Follows one state through all the effects at once: ticket_id goes by rule, createdAt goes by its
// name with no rule at all, customer.email is masked by path while its neighbour plan stays, and "
// HIGH " loses its spaces as well as its capitals.
TEST(Redact, support_ticket_example) {
  const Schema schema = schema_with(R"({
      "id": "support.route", "version": 1, "questions": {"queue": {}},
      "redaction": {"drop": ["ticket_id"], "mask": ["customer.email"], "lowercase": ["priority"],
                    "orderInsensitive": ["tags"]}})");
  const Json state = parsed(R"state({"ticket_id": "T-1", "createdAt": "2024-05-01T10:00:00Z", "priority": " HIGH ",
      "tags": ["vip", "billing"], "note": "order 123456789, call 555-123-4567",
      "amount": 12.50, "count": 3, "customer": {"email": "(any text)", "plan": "Pro"}})state");
  EXPECT_EQ(canonical_state(schema, state),
            R"({"amount":12.5,"count":3,"customer":{"email":"<masked>","plan":"Pro"},)"
            R"("note":"order <num>, call <phone>","priority":"high","tags":["billing","vip"]})");
}

TEST(Redact, string_substitutions) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The shortest phone matches here are eight characters, separators included: 12345678, 555-1234,
  // or two digits around six spaces, while the seven digits 1234567 stay. Some literals are split
  // in two because a hex escape takes every hex digit that follows; "\xA0" joined to "34567890"
  // would be read as one oversized escape.
  const Case cases[] = {
      {"2024-01-15", "<phone>"},
      {"555-1234", "<phone>"},
      {"1234567", "1234567"},
      {"12345678", "<phone>"},
      {"order 123456789", "order <num>"},
      {"abc123456789", "abc<phone>"},  // no word boundary before the digits
      {"a_123456789", "a_<phone>"},    // "_" is a word character too
      {"3.14159265", "<phone>"},
      {"+1 (555) 123-4567", "<phone>"},
      {"10:30", "10:30"},
      {"Room 12, floor 3", "Room 12, floor 3"},
      {"123456789012", "<num>"},
      {"123456789-1234", "<num>-1234"},  // long numbers are replaced before phones
      {"tel 12345678901 or 555-1234", "tel <num> or <phone>"},
      {"1      2", "<phone>"},  // separators may fill the middle: two digits suffice
      {"1\v\v\v\v\v\v2", "<phone>"},
      {"1 \xC2\xA0     2", "1 \xC2\xA0     2"},  // U+00A0 is not a separator
      {"12\xC2\xA0" "34567890", "12\xC2\xA0<phone>"},
      {"\xC3\xA9" "123456789\xC3\xA9", "\xC3\xA9<num>\xC3\xA9"},  // non-ASCII letters are not word characters
      {"id\n123456789", "id\n<num>"},
      {"mail jane.doe99@example.com now", "mail <email> now"},
      {"USER+tag@Mail.Example.ORG", "<email>"},
      {"a@b.c", "a@b.c"},  // a one-letter ending is no address
      {"a@b.c\xC5\xBF", "<email>"},       // U+017F folds to s
      {"a@b.\xE2\x84\xAA" "z", "<email>"},  // U+212A folds to k
      {"x\xC3\xA9@b.com", "x\xC3\xA9@b.com"},
      {"ping a1234567890@example.com at 555-1234", "ping <email> at <phone>"},
      {"a@b.co, c@d.io", "<email>, <email>"},
      {"no digits here", "no digits here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The expected text also goes through canonical_json, so quoting and escapes, as in the row
    // with a line feed, are the same on both sides.
    EXPECT_EQ(redacted_text(Json(c.input)), canonical_json(Json(c.expected))) << c.input;
  }
}

// The member name 555-1234 has the shape of a phone yet stays, since rewriting a name could make
// two members collide. The number 123456789 stays too, because only strings are rewritten; as a
// string it would become <num>.
TEST(Redact, substitutions_reach_every_string_but_no_name) {
  const Json state = parsed(R"({"555-1234": "x", "a": {"b": ["call 555-1234", {"c": "jo@x.org"}]}, "n": 123456789})");
  EXPECT_EQ(redacted_text(state), R"({"555-1234":"x","a":{"b":["call <phone>",{"c":"<email>"}]},"n":123456789})");
}

// Every member in the flat state has the value 1, so nothing but its name can decide whether it
// goes.
TEST(Redact, volatile_names) {
  const std::vector<std::string> volatile_names = {
      "id", "ID", "_id", "user_id", "uuid", "GUID", "createdAt", "record_created_at", "updatedat", "updated_at",
      "sessionId", "session_id", "last_ts", "start_time", "due_date", "datetime", "Nonce", "timestamp",
      "request_id", "traceId", "span_id", "a_b_time", "last_t\xC5\xBF" /* long s */};
  // Near misses of the names above: "timestamps" is one letter too long, "my-id" has a hyphen
  // where "user_id" has an underscore, and "userId" stays although "sessionId" goes. The empty
  // name must stay as well.
  const std::vector<std::string> kept_names = {
      "userId", "valid", "timestamps", "counts", "runtime", "update", "uid", "my-id", "idx", "",
      "user_id\n" /* $ is the very end only */, "id ", "tsx", "dates", "session"};
  // Both lists share one object, so the removal of a member must also leave its neighbours in
  // place.
  Json state = Json::object();
  for (const auto& name : volatile_names) state[name] = 1;
  for (const auto& name : kept_names) state[name] = 1;
  const Json result = redact(state, {});
  for (const auto& name : volatile_names) EXPECT_FALSE(result.contains(name)) << name;
  for (const auto& name : kept_names) EXPECT_TRUE(result.contains(name)) << name;
  // Volatile members go at every depth, inside arrays too.
  EXPECT_EQ(redacted_text(parsed(R"({"a": [{"id": 1, "v": 2}], "b": {"created_at": 3}})")), R"({"a":[{"v":2}],"b":{}})");
}

struct RulesCase {
  const char* what;
  // Designated initializers must follow the order in which RedactionRules declares its fields, so
  // a new row has to list drop before mask, and mask before lowercase. Fields left out keep their
  // defaults.
  RedactionRules rules;
  const char* state;
  // Compared as it stands, without passing through canonical_json, so it must already be
  // canonical: names sorted, no spaces, numbers in their shortest form.
  const char* expected;
};

// A pattern can match a bare name at any depth or a whole dotted path from the root: "secret"
// removes both members of that name, "a.secret" only the inner one. For one member drop comes
// before mask, and mask before lowercasing or sorting. The keep filter runs last and looks at
// top-level names only, so listing "id" there cannot bring back a member the walk has removed.
TEST(Redact, rules) {
  // Sorting compares the canonical text of the redacted elements. In [9, 10, "a", null, {"b": 1},
  // [2]] the first characters decide, in the order quote, digits, [, n and {, and 10 precedes 9
  // because 1 precedes 9. UTF-16 order puts U+10000 before U+E000, since its first unit is the
  // surrogate D800, although its UTF-8 bytes are the larger. A root array has no path, so even the
  // empty pattern, which does match a member named "", leaves it unsorted.
  const RulesCase cases[] = {
      {"drop by name at any depth", {.drop = {"secret"}},
       R"({"a": {"secret": 1, "b": 2}, "secret": 3})", R"({"a":{"b":2}})"},
      {"drop by path", {.drop = {"a.secret"}},
       R"({"a": {"secret": 1, "b": 2}, "secret": 3})", R"({"a":{"b":2},"secret":3})"},
      {"a dotted pattern matches a top-level name holding the dot", {.drop = {"a.b"}},
       R"({"a.b": 1, "a": {"b": 2, "c": 3}})", R"({"a":{"c":3}})"},
      {"patterns are case-sensitive", {.drop = {"Secret"}}, R"({"secret": 1})", R"({"secret":1})"},
      {"array elements add nothing to the path", {.mask = {"users.email"}},
       R"({"users": [{"email": "a", "n": 1}, {"email": {"deep": [1]}}], "email": "b"})",
       R"({"email":"b","users":[{"email":"<masked>","n":1},{"email":"<masked>"}]})"},
      {"mask replaces any value", {.mask = {"email"}},
       R"({"email": {"a": "b"}, "x": {"email": [1, 2]}, "y": [{"email": 5}, {"email": null}]})",
       R"({"email":"<masked>","x":{"email":"<masked>"},"y":[{"email":"<masked>"},{"email":"<masked>"}]})"},
      {"mask keeps the name", {.mask = {"Email"}}, R"({"Email": "x"})", R"({"Email":"<masked>"})"},
      {"lowercase a string", {.lowercase = {"priority"}}, R"({"priority": " HIGH "})", R"({"priority":"high"})"},
      {"lowercase leaves other kinds", {.lowercase = {"p"}},
       R"({"p": 5, "q": {"p": {"X": "Y"}}, "r": {"p": ["A"]}})", R"({"p":5,"q":{"p":{"X":"Y"}},"r":{"p":["A"]}})"},
      {"lowercase by path only", {.lowercase = {"a.p"}}, R"({"a": {"p": "X"}, "p": "X"})",
       R"({"a":{"p":"x"},"p":"X"})"},
      {"lowercase is full Unicode", {.lowercase = {"p"}},
       R"(["ΟΔΟΣ ΟΔΟΣ.", {"p": "ΟΔΟΣ ΟΔΟΣ."}, {"p": "İSTANBUL"}, {"p": "ẞ Ǆ"}])",
       "[\"ΟΔΟΣ ΟΔΟΣ.\",{\"p\":\"οδος οδος.\"},{\"p\":\"i\xCC\x87stanbul\"},{\"p\":\"ß ǆ\"}]"},
      {"lowercase applies after substitution", {.lowercase = {"p"}}, R"({"p": "CALL 555-1234"})",
       R"({"p":"call <phone>"})"},
      {"mask wins over lowercase", {.mask = {"p"}, .lowercase = {"p"}}, R"({"p": "X"})", R"({"p":"<masked>"})"},
      {"drop wins over mask", {.drop = {"p"}, .mask = {"p"}}, R"({"p": "X", "q": 1})", R"({"q":1})"},
      {"sort by name at every depth", {.order_insensitive = {"tags"}},
       R"({"tags": ["b", "a"], "x": {"tags": ["d", "c"]}, "other": ["b", "a"]})",
       R"({"other":["b","a"],"tags":["a","b"],"x":{"tags":["c","d"]}})"},
      {"sort by path", {.order_insensitive = {"a.tags"}},
       R"({"a": {"tags": ["b", "a"]}, "tags": ["b", "a"]})", R"({"a":{"tags":["a","b"]},"tags":["b","a"]})"},
      {"nested arrays share the path and are sorted first", {.order_insensitive = {"tags"}},
       R"({"tags": [["z", "y"], ["b", "a"]]})", R"({"tags":[["a","b"],["y","z"]]})"},
      {"sort compares canonical text", {.order_insensitive = {"tags"}},
       R"({"tags": [9, 10, "a", null, {"b": 1}, [2]]})", R"({"tags":["a",10,9,[2],null,{"b":1}]})"},
      {"sort sees the redacted elements", {.order_insensitive = {"t"}},
       R"({"t": [{"id": "a", "n": 2}, {"id": "b", "n": 1}, "  c", "b 123456789"]})",
       R"({"t":["b <num>","c",{"n":1},{"n":2}]})"},
      {"sort uses UTF-16 order", {.order_insensitive = {"t"}},
       "{\"t\": [\"\xEE\x80\x80\", \"\xF0\x90\x80\x80\", \"z\"]}",
       "{\"t\":[\"z\",\"\xF0\x90\x80\x80\",\"\xEE\x80\x80\"]}"},
      {"a root array is never sorted", {.order_insensitive = {"", "tags"}}, R"(["b", "a"])", R"(["b","a"])"},
      {"arrays inside a root array are never sorted", {.order_insensitive = {""}}, R"([["b", "a"]])",
       R"([["b","a"]])"},
      {"a member with an empty name has a path", {.order_insensitive = {""}}, R"({"": ["b", "a"]})",
       R"({"":["a","b"]})"},
      {"a masked array is not sorted", {.mask = {"tags"}, .order_insensitive = {"tags"}}, R"({"tags": ["b", "a"]})",
       R"({"tags":"<masked>"})"},
      {"keep after the walk", {.keep = {"id", "plan"}}, R"({"id": 1, "plan": "x", "other": 2})",
       R"({"plan":"x"})"},
      {"keep names only top-level members", {.keep = {"a.b", "c"}},
       R"({"a": {"b": 1}, "a.b": 2, "c": {"d": 3, "e": 4}})", R"({"a.b":2,"c":{"d":3,"e":4}})"},
      {"keep of a dropped member adds nothing", {.drop = {"x"}, .keep = {"x", "y", "absent"}},
       R"({"x": 1, "y": 2, "z": 3})", R"({"y":2})"},
      {"keep named twice", {.keep = {"plan", "plan"}}, R"({"plan": "x", "other": 2})", R"({"plan":"x"})"},
      {"keep ignores a state that is not an object", {.keep = {"a"}}, R"([{"a": 1, "b": 2}])",
       R"([{"a":1,"b":2}])"},
      {"every member volatile", {}, R"({"id": 1, "createdAt": 2, "x": {"uuid": 3}})", R"({"x":{}})"},
      {"empty containers", {.keep = {"a"}}, R"({"a": [{}, []]})", R"({"a":[{},[]]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redacted_text(parsed(c.state), c.rules), c.expected) << c.what;
  }
}

// The three numbers all print as 1, so canonical text could not reveal a swap. The string sorts
// first because a quote precedes a digit, and the numbers must then follow as float, integer,
// float, just as they stood in the input.
TEST(Redact, sort_is_stable) {
  // 1.0 and 1 have the same canonical text; the sort keeps their order.
  const Json result = redact(parsed(R"({"t": [1.0, 1, "a", 1.0]})"), {.order_insensitive = {"t"}});
  const Json& t = result.at("t");
  // Stops the test on a wrong size, because the checks below index up to element 3.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_TRUE(t[0].is_string());
  EXPECT_TRUE(t[1].is_number_float());
  EXPECT_TRUE(t[2].is_number_integer());
  EXPECT_TRUE(t[3].is_number_float());
}

// The rules and the volatile name id would together remove a member, mask one and sort an array,
// so a walk that worked in place would show up as a difference from the copy. The result itself is
// not needed.
TEST(Redact, leaves_the_input_alone) {
  const Json state = parsed(R"({"id": 1, "email": "a@b.co", "tags": ["b", "a"]})");
  const Json copy = state;
  redact(state, {.mask = {"email"}, .order_insensitive = {"tags"}});
  EXPECT_EQ(state, copy);
}

// Malformed rules are passed over and not reported. Entries that are not strings are skipped and
// the others keep their order, so ["a", 1, null, "b"] gives a and b; the nested list ["x"] is not
// flattened, and a plain string in place of a list gives no patterns.
TEST(Redact, rules_from_the_schema_document) {
  const RedactionRules rules = redaction_rules(schema_with(R"({"redaction": {
      "drop": ["a", 1, null, "b"], "mask": "not-a-list", "keep": [], "lowercase": [["x"], "c"],
      "orderInsensitive": ["t"]}})"));
  EXPECT_EQ(rules.drop, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rules.mask.empty());
  EXPECT_TRUE(rules.keep.empty());
  EXPECT_EQ(rules.lowercase, (std::vector<std::string>{"c"}));
  EXPECT_EQ(rules.order_insensitive, (std::vector<std::string>{"t"}));

  // None of these yields a rule: no redaction member, one that is an array or a string, and one
  // whose keys differ from the known ones only in letter case.
  for (const char* document : {R"({})", R"({"redaction": ["drop"]})", R"({"redaction": "x"})",
                               R"({"redaction": {"Drop": ["a"], "orderinsensitive": ["t"]}})"}) {
    const RedactionRules none = redaction_rules(schema_with(document));
    EXPECT_TRUE(none.drop.empty() && none.mask.empty() && none.keep.empty() && none.lowercase.empty() &&
                none.order_insensitive.empty())
        << document;
  }
}

// The schema's keep and sort rules name a member "a", which none of these states has. Scalars and
// the array must pass through without being emptied or sorted, while text rewriting and trimming
// still apply to a root string.
TEST(Redact, any_value_is_a_state) {
  const Schema schema = schema_with(R"({"redaction": {"keep": ["a"], "orderInsensitive": ["a"]}})");
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"}, {"true", "true"}, {"1.50", "1.5"}, {"\" 555-1234 \"", "\"<phone>\""},
      {"[3, 1]", "[3,1]"}, {"{}", "{}"},
  };
  for (const auto& [state, expected] : cases) EXPECT_EQ(canonical_state(schema, parsed(state)), expected) << state;
}

// The objects and the innermost array together make exactly kMaxJsonDepth levels. The walk, the
// sort and the writer must all cope with the deepest state that can be read.
TEST(Redact, deepest_state_the_reader_admits) {
  std::string text;
  for (int i = 0; i < kMaxJsonDepth - 1; ++i) text += "{\"t\":";
  text += "[\"b\",\"a\"]";
  for (int i = 0; i < kMaxJsonDepth - 1; ++i) text += "}";
  const std::string canonical = redacted_text(parsed(text), {.order_insensitive = {"t"}});
  // The literal closes the innermost object itself, so of the kMaxJsonDepth - 1 objects all but
  // one are still to be closed. With a limit of 512 that is 511 objects and 510 further braces.
  EXPECT_TRUE(canonical.ends_with(R"({"t":["a","b"]})" + std::string(kMaxJsonDepth - 2, '}')));
}

TEST(Redact, long_strings_are_rewritten_whole) {
  // Megabytes of text: every match replaced, nothing else touched.
  std::string text;
  std::string expected;
  // Each piece is 35 bytes, so 30000 of them make 1,050,000. The comma ends the phone match, and
  // 10:30 must come through unchanged beside the replaced parts.
  for (int i = 0; i < 30000; ++i) {  // about a megabyte
    text += "x a@b.co 123456789 555-1234, 10:30 ";
    expected += "x <email> <num> <phone>, 10:30 ";
  }
  // Becomes 1@@1@@1 and so on for 1,048,576 bytes. Each digit stands alone and there is no dot, so
  // no number, phone or address can match, although nearly every position holds a character that
  // might belong to one.
  std::string near_misses(1 << 20, '@');
  for (std::size_t i = 0; i < near_misses.size(); i += 3) near_misses[i] = '1';
  // Compared as a whole without printing megabytes on failure.
  EXPECT_TRUE(redacted_text(Json(text)) == canonical_json(Json(expected)));
  EXPECT_TRUE(redacted_text(Json(near_misses)) == canonical_json(Json(near_misses)));
}

}  // namespace
}  // namespace orvex
