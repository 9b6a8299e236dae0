// The three backends as the outside world sees them: the exact requests the
// local and hosted backends send, how their replies become answers, their
// failure messages, and the mock's fixed answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "backends/ask.h"
#include "fakes/fake_http.h"
#include "support/run.h"

namespace orvex {
namespace {

using testkit::FakeHttpServer;
using testkit::ScriptedReply;

// Each test sets up BackendSettings, scripts replies on an in-process HTTP server, calls
// ask_backend once per case, and then checks two sides: the answers, source or error that came
// back, and the requests the server recorded. The expected bodies are compared byte for byte,
// which works because Json writes object keys in sorted order. A settings object and a server are
// shared by all the cases of one test, so a case has to set whatever an earlier one may have
// changed. Separate tests cover overall_confidence and the timeout message, which need no server.
// The text below is the second line expected of local failures.
const std::string kHint =
    "no decision backend reachable. Point ORVEX_LOCAL_URL at your model, set ORVEX_BACKEND=zarn (with "
    "ZARN_API_KEY), or =mock to try it out. (recall/use never need a backend.)";

// The text must be valid JSON: the result is dereferenced without looking at the error, so pass it
// literals written in the tests, not replies under test.
Json parse(const std::string& text) { return *parse_json(text); }

// Takes id and version from the document, falling back to "t" and 1 when they are absent or of
// another type: `{"version":3}` gives id "t" and version 3. The document itself is kept as parsed,
// so the defaults are not written into it.
Schema schema_of(const std::string& document_text) {
  Json document = parse(document_text);
  return Schema{.id = string_or(document, "id", "t"), .version = int64_member(document, "version").value_or(1),
                .document = document};
}

// One question of every shape the hosted request and the mock distinguish.
const char* kEveryQuestionKind = R"({
  "id": "kinds", "version": 3,
  "redaction": {"drop": ["ticket_id"]},
  "questions": {
    "queue":    {"type": "choice", "options": ["billing", "technical"], "instructions": "Which team"},
    "mixed":    {"type": "choice", "options": [1, "x"]},
    "bare":     {"type": "choice"},
    "judged":   {"type": "choice", "options": ["a", "b"], "criteria": {"a": "when A", "b": "when B"}},
    "odd":      {"type": "choice", "options": "billing", "criteria": ["not", "an", "object"]},
    "urgency":  {"type": "score", "levels": [1, 2, 3]},
    "tone":     {"type": "score", "levels": ["calm", true, null, 2.5, {"k": [1]}], "instructions": 7},
    "graded":   {"type": "score", "levels": [1, 2], "criteria": ["low", "high"]},
    "empty":    {"type": "score", "levels": []},
    "plain":    {"instructions": "Anything else?"},
    "free":     {"type": "Choice"},
    "notanobj": "just text"
  }
})";

// GoogleTest builds a new fixture for each TEST_F, so settings and recorded requests start afresh
// per test, but carry over from case to case inside a test's loop.
class BackendTest : public ::testing::Test {
 protected:
  // Starts with the default settings. A test that leaves the name alone gets the local backend, as
  // the selection test confirms.
  BackendSettings backend;
  // Its list of requests grows throughout a test, which is why loops look at the last request or
  // compare counts before and after.
  FakeHttpServer server;
};

// --- local ------------------------------------------------------------------

TEST_F(BackendTest, local_sends_questions_and_raw_state_as_sorted_compact_json) {
  server.reply("POST", "/v1/decide", {200, R"({"answers":{"queue":{"choice":"billing","confidence":0.4}}})"});
  // The backend name stays at its default here, so this address is the one that gets used.
  backend.local_url = server.url("/v1/decide");
  // The hosted API's key must never reach the local server.
  backend.zarn_key = "pk-secret";
  // The schema asks for ticket_id to be dropped, and the state below contains it, so a backend
  // that applied redaction to what it sends would fail the body comparison.
  const Schema schema = schema_of(R"({"id":"support.route","version":1,"redaction":{"drop":["ticket_id"]},
      "questions":{"queue":{"type":"choice","options":["billing","sales"],"instructions":"Which team"}}})");
  // Keys are out of order at both levels, and the text has spaces at its ends. The body expected
  // below has the keys sorted, while the array stays [2,1] and the spaces remain.
  const Json state = parse(R"({"ticket_id":"T-1","body":" Refund please ","meta":{"z":1,"a":[2,1]}})");

  const auto reply = ask_backend(schema, state, backend);

  // An ASSERT, not an EXPECT: the lines below dereference the reply, which is only allowed when it
  // holds a value.
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->source, "local");
  EXPECT_EQ(reply->answers, parse(R"({"queue":{"choice":"billing","confidence":0.4}})"));
  const auto requests = server.requests();
  // Must stop the test when no request came in, since requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/decide");
  // The state goes out exactly as the caller gave it: redaction only shapes the key.
  EXPECT_EQ(requests[0].body,
            R"({"questions":{"queue":{"instructions":"Which team","options":["billing","sales"],"type":"choice"}},)"
            R"("state":{"body":" Refund please ","meta":{"a":[2,1],"z":1},"ticket_id":"T-1"}})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_FALSE(requests[0].has_header("authorization"));
  // Looks through every header value, so the key is found even when it is sent under a name other
  // than authorization.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_EQ(value.find("secret"), std::string::npos) << name;
  }
}

// The local backend passes `questions` on without looking at its shape. Only a missing member is
// filled in, with {}; an explicit null is a value and goes out as null.
TEST_F(BackendTest, local_copies_questions_whatever_their_type) {
  struct Case {
    const char* document;
    const char* body;
  };
  const std::vector<Case> cases = {
      {R"({"id":"t","version":1})", R"({"questions":{},"state":"text"})"},
      {R"({"id":"t","version":1,"questions":["q1"]})", R"({"questions":["q1"],"state":"text"})"},
      {R"({"id":"t","version":1,"questions":null})", R"({"questions":null,"state":"text"})"},
  };
  // Scripted once and used for all the cases. The reply's content does not matter here as long as
  // it is valid JSON.
  server.reply("POST", "/d", {200, "{}"});
  backend.local_url = server.url("/d");
  for (const Case& c : cases) {
    ASSERT_TRUE(ask_backend(schema_of(c.document), Json("text"), backend)) << c.document;
    EXPECT_EQ(server.requests().back().body, c.body) << c.document;
  }
}

// What counts is whether the reply is an object with an `answers` member, not what that member
// holds: `{"answers":null}` gives null, not the whole reply. In `[{"answers":1}]` the member sits
// inside an array element, so the whole array is the answer.
TEST_F(BackendTest, local_takes_answers_member_else_the_whole_reply) {
  struct Case {
    const char* reply;
    const char* answers;
  };
  const std::vector<Case> cases = {
      {R"({"answers":{"q":{"confidence":0.4}},"extra":1})", R"({"q":{"confidence":0.4}})"},
      {R"({"q":{"confidence":0.4}})", R"({"q":{"confidence":0.4}})"},
      {R"({"answers":null})", "null"},
      {R"({"answers":[1,2]})", "[1,2]"},
      {R"([{"answers":1}])", R"([{"answers":1}])"},
      {R"("yes")", R"("yes")"},
      {"  {}  ", "{}"},
  };
  backend.local_url = server.url("/d");
  for (const Case& c : cases) {
    // Scripted again for each case on the same path; the expectations hold only because the newest
    // reply takes the place of the one before.
    server.reply("POST", "/d", {200, c.reply});
    const auto reply = ask_backend(schema_of(R"({"id":"t","version":1})"), Json::object(), backend);
    ASSERT_TRUE(reply) << c.reply << ": " << reply.error().message;
    EXPECT_EQ(reply->answers, parse(c.answers)) << c.reply;
    EXPECT_EQ(reply->source, "local") << c.reply;
  }
}

// --- failures ---------------------------------------------------------------

TEST_F(BackendTest, failures_name_the_backend_and_only_local_carries_the_hint) {
  struct Case {
    const char* backend;
    int status;        // 0: nobody listening
    const char* body;
    const char* starts;  // the message up to the hint (or its end)
    bool exact;          // `starts` is the whole first line
  };
  // The status decides before the body does: the 401 carries a well-formed answers object and
  // still fails as HTTP 401. With status 200 the body has to be one JSON document, so an empty
  // body and text after the closing brace are both bad responses. The wording after those prefixes
  // comes from the parser or libcurl, so it is not compared.
  const std::vector<Case> cases = {
      {"local", 500, R"({"error":"boom"})", "local backend: HTTP 500", true},
      {"local", 404, "{}", "local backend: HTTP 404", true},
      {"local", 400, "{}", "local backend: HTTP 400", true},
      {"local", 200, "<html>oops</html>", "local backend: bad response: ", false},
      {"local", 200, "", "local backend: bad response: ", false},
      {"local", 200, R"({"answers":1} trailing)", "local backend: bad response: ", false},
      {"local", 0, "", "local backend: ", false},
      {"zarn", 503, "{}", "zarn backend: HTTP 503", true},
      {"zarn", 401, R"({"answers":{}})", "zarn backend: HTTP 401", true},
      {"zarn", 200, "not json", "zarn backend: bad response: ", false},
      {"zarn", 0, "", "zarn backend: ", false},
  };
  const Schema schema = schema_of(R"({"id":"t","version":1,"questions":{"q":{}}})");
  for (const Case& c : cases) {
    const std::string label = std::string(c.backend) + " " + std::to_string(c.status) + " " + c.body;
    // Status 0 stands for a failed connection: the address points at a port nobody listens on, so
    // the error comes from the transport and not from a reply.
    const std::string url =
        c.status == 0 ? "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/d" : server.url("/d");
    // Status 0 is not an HTTP status, so 200 is scripted in its place; that reply is never
    // fetched, because the address leads elsewhere.
    server.reply("POST", "/d", {c.status == 0 ? 200 : c.status, c.body});
    // Name and address are set together in each round, since the fixture still holds those of the
    // case before.
    backend.name = c.backend;
    (std::string(c.backend) == "local" ? backend.local_url : backend.zarn_url) = url;

    const auto reply = ask_backend(schema, Json::object(), backend);

    ASSERT_FALSE(reply) << label;
    const std::string& message = reply.error().message;
    // Without a line feed, find gives npos and substr returns the whole message, so this works for
    // one-line messages too.
    std::string first_line = message.substr(0, message.find('\n'));
    if (std::string(c.backend) == "local") {
      // Exact equality also rules out further lines: the hint contains no line feed, so a local
      // failure is two lines in total.
      EXPECT_EQ(message, first_line + "\n" + kHint) << label;
    } else {
      // The hint is advice for when the local server fails; a hosted failure has to stay on one
      // line.
      EXPECT_EQ(message.find('\n'), std::string::npos) << label;
    }
    if (c.exact) {
      EXPECT_EQ(first_line, c.starts) << label;
    } else {
      EXPECT_TRUE(first_line.starts_with(c.starts)) << label << ": " << message;
      // The prefix alone would pass starts_with, so the length shows that a description follows
      // it.
      EXPECT_GT(first_line.size(), std::string(c.starts).size()) << label << ": the description is missing";
    }
  }
}

// --- selection --------------------------------------------------------------

TEST_F(BackendTest, selection_is_exact_and_everything_else_is_local) {
  struct Case {
    std::optional<std::string> backend;
    const char* path;  // what the fake sees; nullptr for no request
    const char* source;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/local", "local"}, {"local", "/local", "local"}, {"mock", nullptr, "mock"},
      {"zarn", "/zarn", "zarn-9"},       {"Mock", "/local", "local"},  {"ZARN", "/local", "local"},
      {"", "/local", "local"},           {"mock ", "/local", "local"}, {"openai", "/local", "local"},
  };
  // The two backends get different paths, so the recorded path tells which one was asked. The
  // hosted reply names a model, and that name is what comes back as the source.
  server.reply("POST", "/local", {200, R"({"answers":{}})"});
  server.reply("POST", "/zarn", {200, R"({"answers":{},"model":"zarn-9"})"});
  backend.local_url = server.url("/local");
  backend.zarn_url = server.url("/zarn");
  for (const Case& c : cases) {
    const std::string label = c.backend ? "'" + *c.backend + "'" : "unset";
    if (c.backend) {
      backend.name = *c.backend;
    } else {
      // Puts the default name back, which is how an unset variable looks to ask_backend.
      backend.name = BackendSettings{}.name;
    }
    // Requests add up over the cases, so each case is judged by the difference: none for mock,
    // exactly one for the others.
    const std::size_t before = server.requests().size();

    const auto reply = ask_backend(schema_of(R"({"id":"t","version":1})"), Json::object(), backend);

    ASSERT_TRUE(reply) << label << ": " << reply.error().message;
    EXPECT_EQ(reply->source, c.source) << label;
    const auto requests = server.requests();
    if (c.path == nullptr) {
      EXPECT_EQ(requests.size(), before) << label;
    } else {
      // Comes before back(), which must not be called on an empty list.
      ASSERT_EQ(requests.size(), before + 1) << label;
      EXPECT_EQ(requests.back().path, c.path) << label;
    }
  }
}

// A misspelt mock does not answer as the mock. It goes to the local address, fails there, and the
// hint at the end shows the spelling that works.
TEST_F(BackendTest, unknown_backend_name_with_nobody_listening_fails_as_local_with_hint) {
  backend.name = "Mock";
  backend.local_url = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/v1/decide";
  const auto reply = ask_backend(schema_of(R"({"id":"t","version":1,"questions":{"q":{}}})"), Json::object(), backend);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("local backend: ")) << reply.error().message;
  EXPECT_TRUE(reply.error().message.ends_with("\n" + kHint)) << reply.error().message;
}

// --- zarn -------------------------------------------------------------------

TEST_F(BackendTest, zarn_sends_one_request_object_per_question) {
  server.reply("POST", "/v1/mainvane", {200, R"({"answers":{"queue":{"choice":"billing"}},"model":"zarn-2"})"});
  backend.name = "zarn";
  backend.zarn_url = server.url("/v1/mainvane");

  const auto reply = ask_backend(schema_of(kEveryQuestionKind), parse(R"({"ticket_id":"T-9","b":2,"a":1})"), backend);

  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(server.requests().size(), 1u);
  // A choice sends its criteria when they are an object, else each text option mapped to itself:
  // in "mixed" the number 1 is left out and {"x":"x"} remains, while "odd", whose options are not
  // an array, gives {}. A score sends its criteria when they are an array, else its levels as
  // text, with 2.5 becoming "2.5" and an object its compact JSON. Any other type, "Choice" with a
  // capital included, goes out as "noul" without criteria. Instructions that are not text, such as
  // the 7 of "tone", become "".
  const std::string expected_questions =
      R"({"bare":{"criteria":{},"instructions":"","type":"choice"},)"
      R"("empty":{"criteria":[],"instructions":"","type":"score"},)"
      R"("free":{"instructions":"","type":"noul"},)"
      R"("graded":{"criteria":["low","high"],"instructions":"","type":"score"},)"
      R"("judged":{"criteria":{"a":"when A","b":"when B"},"instructions":"","type":"choice"},)"
      R"("mixed":{"criteria":{"x":"x"},"instructions":"","type":"choice"},)"
      R"("notanobj":{"instructions":"","type":"noul"},)"
      R"("odd":{"criteria":{},"instructions":"","type":"choice"},)"
      R"("plain":{"instructions":"Anything else?","type":"noul"},)"
      R"("queue":{"criteria":{"billing":"billing","technical":"technical"},"instructions":"Which team","type":"choice"},)"
      R"("tone":{"criteria":["calm","true","null","2.5","{\"k\":[1]}"],"instructions":"","type":"score"},)"
      R"("urgency":{"criteria":["1","2","3"],"instructions":"","type":"score"}})";
  // With no model set, "zarn-latest" is sent. The state is complete here too: ticket_id is present
  // although the schema's redaction drops it.
  EXPECT_EQ(server.requests()[0].body, R"({"model":"zarn-latest","questions":)" + expected_questions +
                                           R"(,"state":{"a":1,"b":2,"ticket_id":"T-9"}})");
  EXPECT_EQ(server.requests()[0].header("content-type"), "application/json");
}

// Unlike the local backend, which would pass `["a"]` through, the hosted request turns questions
// that are not an object into {}.
TEST_F(BackendTest, zarn_model_variable_and_missing_questions) {
  server.reply("POST", "/z", {200, "{}"});
  backend.name = "zarn";
  backend.zarn_url = server.url("/z");
  backend.zarn_model = "zarn-mini";
  for (const char* document : {R"({"id":"t","version":1})", R"({"id":"t","version":1,"questions":["a"]})"}) {
    ASSERT_TRUE(ask_backend(schema_of(document), Json(nullptr), backend));
    EXPECT_EQ(server.requests().back().body, R"({"model":"zarn-mini","questions":{},"state":null})") << document;
  }
  // An empty model name counts as set: it is sent as "" and not replaced by the default.
  backend.zarn_model = "";
  ASSERT_TRUE(ask_backend(schema_of(R"({"id":"t","version":1})"), Json(1), backend));
  EXPECT_EQ(server.requests().back().body, R"({"model":"","questions":{},"state":1})");
}

// A key that is unset and a key that is empty are different cases: only the unset one leaves the
// header out.
TEST_F(BackendTest, zarn_sends_its_key_as_a_bearer_token) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> authorization;  // nothing: no header at all
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"zk-1", "Bearer zk-1"},
      // An empty key is still sent: what arrives is the word Bearer and
      // nothing after it (the server trims the trailing space, as HTTP allows).
      {"", "Bearer"},
  };
  server.reply("POST", "/z", {200, "{}"});
  backend.name = "zarn";
  backend.zarn_url = server.url("/z");
  for (const Case& c : cases) {
    const std::string label = "key " + c.key.value_or("<none>");
    // Assigned in every round, the unset case included, so no key is left over from an earlier
    // case.
    backend.zarn_key = c.key;

    ASSERT_TRUE(ask_backend(schema_of(R"({"id":"t","version":1})"), Json::object(), backend)) << label;

    const auto request = server.requests().back();
    EXPECT_EQ(request.header("content-type"), "application/json") << label;
    if (c.authorization) {
      // Checked before the value is read, so a missing header is reported as missing and not as a
      // wrong value.
      ASSERT_TRUE(request.has_header("authorization")) << label;
      EXPECT_EQ(request.header("authorization"), *c.authorization) << label;
    } else {
      EXPECT_FALSE(request.has_header("authorization")) << label;
    }
  }
}

// Only an object's `answers` member is taken; without one the answers are {}, where the local
// backend would return the whole reply. The source is `model` when that is text, even empty text;
// a missing model or the number 7 gives "zarn".
TEST_F(BackendTest, zarn_reply_gives_answers_and_model_or_defaults) {
  struct Case {
    const char* reply;
    const char* answers;
    const char* source;
  };
  const std::vector<Case> cases = {
      {R"({"answers":{"q":{"confidence":0.7}},"model":"zarn-2025"})", R"({"q":{"confidence":0.7}})", "zarn-2025"},
      {R"({"answers":{"q":1}})", R"({"q":1})", "zarn"},
      {R"({"model":"zarn-2"})", "{}", "zarn-2"},
      {R"({"answers":null,"model":7})", "null", "zarn"},
      {R"({"answers":"text","model":""})", R"("text")", ""},
      {R"({"q":{"confidence":0.1}})", "{}", "zarn"},
      {R"([{"answers":{"q":1}}])", "{}", "zarn"},
      {"3", "{}", "zarn"},
  };
  backend.name = "zarn";
  backend.zarn_url = server.url("/z");
  for (const Case& c : cases) {
    server.reply("POST", "/z", {200, c.reply});
    const auto reply = ask_backend(schema_of(R"({"id":"t","version":1})"), Json::object(), backend);
    ASSERT_TRUE(reply) << c.reply << ": " << reply.error().message;
    EXPECT_EQ(reply->answers, parse(c.answers)) << c.reply;
    EXPECT_EQ(reply->source, c.source) << c.reply;
  }
}

// --- mock -------------------------------------------------------------------

TEST_F(BackendTest, mock_answers_every_question_kind_without_the_network) {
  backend.name = "mock";
  backend.local_url = server.url("/local");
  backend.zarn_url = server.url("/zarn");

  const auto reply = ask_backend(schema_of(kEveryQuestionKind), parse(R"({"ignored":true})"), backend);

  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->source, "mock");
  // A choice takes its first option if that is text, else "a": "mixed" starts with the number 1,
  // so it answers "a" and does not move on to "x". A score takes its first level and ignores
  // criteria, so "graded" gives 1, and an empty list gives 0. Everything else is answered with the
  // value true, an unknown type and a question that is not an object included.
  const Json expected = parse(R"({
    "bare":     {"choice": "a", "confidence": 0.9, "probabilities": {"a": 0.9}},
    "empty":    {"confidence": 0.9, "score": 0},
    "free":     {"confidence": 0.9, "value": true},
    "graded":   {"confidence": 0.9, "score": 1},
    "judged":   {"choice": "a", "confidence": 0.9, "probabilities": {"a": 0.9}},
    "mixed":    {"choice": "a", "confidence": 0.9, "probabilities": {"a": 0.9}},
    "notanobj": {"confidence": 0.9, "value": true},
    "odd":      {"choice": "a", "confidence": 0.9, "probabilities": {"a": 0.9}},
    "plain":    {"confidence": 0.9, "value": true},
    "queue":    {"choice": "billing", "confidence": 0.9, "probabilities": {"billing": 0.9}},
    "tone":     {"confidence": 0.9, "score": "calm"},
    "urgency":  {"confidence": 0.9, "score": 1}
  })");
  // Json's equality treats 1 and 1.0 as the same number, so this comparison alone does not settle
  // the type of a score; the check after it does.
  EXPECT_EQ(reply->answers, expected);
  // The score keeps the level's own JSON type: the number 1, not the text "1".
  EXPECT_TRUE(reply->answers["urgency"]["score"].is_number_integer());
  // Pins the written form as well: 0.9 has to come out in its short form, with the keys in order.
  EXPECT_EQ(compact(reply->answers["queue"]),
            R"({"choice":"billing","confidence":0.9,"probabilities":{"billing":0.9}})");
  EXPECT_TRUE(server.requests().empty());
}

// The first level is returned whatever its type, null and objects included, so a null score
// differs from the 0 given when there is no first level. Levels written as the text "1,2" are not
// an array and give 0. An empty option is still text, so it is the choice and also the key under
// probabilities.
TEST_F(BackendTest, mock_keeps_any_first_level_and_answers_nothing_without_questions) {
  backend.name = "mock";
  struct Case {
    const char* document;
    const char* answers;
  };
  const std::vector<Case> cases = {
      {R"({"id":"t","version":1})", "{}"},
      {R"({"id":"t","version":1,"questions":[{"type":"choice"}]})", "{}"},
      {R"({"id":"t","version":1,"questions":{}})", "{}"},
      {R"({"id":"t","version":1,"questions":{"s":{"type":"score","levels":[{"n":1},2]}}})",
       R"({"s":{"confidence":0.9,"score":{"n":1}}})"},
      {R"({"id":"t","version":1,"questions":{"s":{"type":"score","levels":[null]}}})",
       R"({"s":{"confidence":0.9,"score":null}})"},
      {R"({"id":"t","version":1,"questions":{"s":{"type":"score","levels":"1,2"}}})",
       R"({"s":{"confidence":0.9,"score":0}})"},
      {R"({"id":"t","version":1,"questions":{"c":{"type":"choice","options":[""]}}})",
       R"({"c":{"choice":"","confidence":0.9,"probabilities":{"":0.9}}})"},
  };
  for (const Case& c : cases) {
    const auto reply = ask_backend(schema_of(c.document), Json::object(), backend);
    ASSERT_TRUE(reply) << c.document;
    EXPECT_EQ(reply->answers, parse(c.answers)) << c.document;
  }
}

// --- overall confidence -----------------------------------------------------

TEST(OverallConfidence, is_the_smallest_numeric_confidence_among_answer_objects) {
  struct Case {
    const char* answers;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {R"({"a":{"confidence":0.8},"b":{"confidence":0.3},"c":"text"})", 0.3},
      {R"({"a":{"confidence":0.9}})", 0.9},
      {R"({"a":{"confidence":1},"b":{"confidence":0.95}})", 0.95},
      {R"({"a":{"confidence":-2},"b":{"confidence":0.5}})", -2.0},
      {R"({"a":{"confidence":"0.1"},"b":{"confidence":0.6}})", 0.6},
      {R"({"a":{"confidence":null},"b":{"nested":{"confidence":0.1}}})", std::nullopt},
      {R"({"a":[{"confidence":0.1}],"b":0.2})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"confidence":0.1}])", std::nullopt},
      {R"({"confidence":0.1})", std::nullopt},
      {"null", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const Case& c : cases) {
    // Exact comparison of doubles is fine here: the result is one of the parsed values unchanged,
    // not a computed one.
    EXPECT_EQ(overall_confidence(parse(c.answers)), c.expected) << c.answers;
  }
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// The bound is given in milliseconds and shown in seconds with no trailing zeros: 1000 gives "1",
// 300 gives "0.3", and 61005 gives "61.005", keeping the inner zeros. The function returns a
// single line without the hint, for the local backend too.
TEST(BackendTimeout, the_message_names_the_backend_and_the_bound_as_it_was_given) {
  const struct {
    const char* kind;
    long ms;
    const char* message;
  } cases[] = {
      {"local", 1000, "local backend: no answer within 1 s (ORVEX_BACKEND_TIMEOUT_S)"},
      {"zarn", 300, "zarn backend: no answer within 0.3 s (ORVEX_BACKEND_TIMEOUT_S)"},
      {"local", 1250, "local backend: no answer within 1.25 s (ORVEX_BACKEND_TIMEOUT_S)"},
      {"local", 61005, "local backend: no answer within 61.005 s (ORVEX_BACKEND_TIMEOUT_S)"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeout_message(c.kind, std::chrono::milliseconds(c.ms)), c.message);
}

TEST(BackendTimeout, a_hosted_api_past_the_bound_is_cut_off_and_said_so) {
  testkit::FakeHttpServer slow;
  // The handler holds its valid reply back for 1500 ms, far beyond the 200 ms bound set below, so
  // a slow test machine does not change the outcome. An exchange that ignored the bound would
  // succeed and fail the test.
  slow.reply_with("POST", "/v1/mainvane", [](const testkit::RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return testkit::ScriptedReply{200, R"({"answers":{}})"};
  });
  BackendSettings backend;
  backend.name = "zarn";
  backend.zarn_url = slow.url("/v1/mainvane");
  backend.timeout = std::chrono::milliseconds(200);
  // The nested braces make a JSON object, because each inner list is a pair that starts with a
  // string. No questions are needed, since the test is about the wait and not the answers.
  const Schema schema{"t", 1, Json{{"id", "t"}, {"version", 1}}};
  const auto reply = ask_backend(schema, Json::object(), backend);
  ASSERT_FALSE(reply);
  // The flag tells a timeout apart from other failures without reading the message.
  EXPECT_TRUE(reply.error().timed_out);
  // The 200 ms set above appear as 0.2 s, so the text follows the configured bound and not the
  // time that was measured.
  EXPECT_EQ(reply.error().message, "zarn backend: no answer within 0.2 s (ORVEX_BACKEND_TIMEOUT_S)");
}

}  // namespace
}  // namespace orvex
