// decide_cached against a real ledger in a scratch data directory: the ledger
// answers first, a miss is counted and its schema registered before any
// backend is asked, and only a successful answer becomes a record.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>

#include "decide/decide.h"
#include "canon/fingerprint.h"
#include "fakes/fake_http.h"
#include "support/run.h"

namespace orvex {
namespace {

using testkit::FakeHttpServer;
using testkit::ScriptedReply;

// Runs decide_cached against a real ledger in a scratch directory and a scripted loopback server,
// then checks both sides: the counters, schemas and records the ledger holds, and the number of
// requests that reached the server. The fixture points the local backend at that server with a
// fixed reply, and a test that needs a failure, a probe or a dead port changes the reply or the
// settings before it calls. The shared schema and state give one fingerprint as long as the model
// and the members that are not dropped stay the same. The parse helper dereferences its result
// unchecked, so it must be given valid JSON.
Json parse(const std::string& text) { return *parse_json(text); }

// The redaction list drops ticket_id, which lets two tickets with the same body share one
// fingerprint. The id and version together give the name "support.route@2" that the tests look up
// in the ledger's schemas.
const Schema kSchema{.id = "support.route",
                     .version = 2,
                     .document = parse(R"({"id":"support.route","version":2,
                         "redaction":{"drop":["ticket_id"]},
                         "questions":{"queue":{"type":"choice","options":["billing","sales"]},
                                      "urgency":{"type":"score","levels":[1,2,3]}}})")};
const Json kState = parse(R"({"ticket_id":"T-17","body":"Refund please"})");
// Only queue carries a confidence, so the whole decision is expected to have 0.4; the missing one
// under urgency does not count as zero.
const char* kLocalReply = R"({"answers":{"queue":{"choice":"sales","confidence":0.4},"urgency":{"score":2}}})";

// Checks the shape only: regex_match must cover the whole string, with exactly three millisecond
// digits and a closing Z, but a month of 99 would pass.
bool is_timestamp(const std::string& text) {
  static const std::regex pattern(R"(\d{4,}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  return std::regex_match(text, pattern);
}

class DecideCachedTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so the request count starts at zero and changes
  // to backend do not carry over into the next test.
  void SetUp() override {
    server.reply("POST", "/v1/decide", {200, kLocalReply});
    backend.local_url = server.url("/v1/decide");
  }

  // A ledger answer is recognised by this number staying the same across a call.
  std::size_t backend_calls() const { return server.requests().size(); }

  // The name is left at its default, which selects the local backend; tests that want another one
  // set it themselves.
  BackendSettings backend;
  FakeHttpServer server;
  // Ledgers are locals of the test bodies, so they are destroyed before the directory they were
  // opened on.
  testkit::Sandbox sandbox;
};

TEST_F(DecideCachedTest, miss_asks_the_backend_once_then_the_ledger_answers) {
  Ledger ledger = Ledger::open(sandbox.data);

  const auto first = decide_cached(ledger, kSchema, kState, "default", backend);

  ASSERT_TRUE(first) << first.error();
  // Computed separately from the same inputs, so the outcome and the stored record are both
  // compared with a key that neither of them supplied.
  const Fingerprint key = fingerprint("default", kSchema, kState);
  const Json answers = parse(kLocalReply)["answers"];
  EXPECT_FALSE(first->cached);
  EXPECT_EQ(first->fingerprint, key);
  EXPECT_EQ(first->source, "local");
  EXPECT_EQ(first->answers, answers);
  EXPECT_EQ(first->confidence, 0.4);
  EXPECT_EQ(backend_calls(), 1u);
  EXPECT_EQ(ledger.misses(), 1u);
  EXPECT_EQ(ledger.hits(), 0u);
  EXPECT_TRUE(ledger.schemas().contains("support.route@2"));

  const auto records = ledger.records();
  ASSERT_EQ(records.size(), 1u);
  // Refers into the local records value, which has to outlive it.
  const DecisionRecord& stored = records.begin()->second;
  EXPECT_EQ(stored.fingerprint, key);
  EXPECT_EQ(stored.model, "default");
  EXPECT_EQ(stored.schema_id, "support.route");
  EXPECT_EQ(stored.schema_version, 2);
  EXPECT_EQ(stored.answers, answers);
  EXPECT_EQ(stored.confidence, 0.4);
  EXPECT_EQ(stored.source, "local");
  // The miss that created the record is not counted as a use of it; the count first rises on the
  // second call below.
  EXPECT_EQ(stored.hits, 0u);
  EXPECT_FALSE(stored.last_hit_at);
  EXPECT_FALSE(stored.publisher);
  EXPECT_EQ(stored.state_preview, preview_state(kSchema, kState));
  EXPECT_TRUE(is_timestamp(stored.created_at)) << stored.created_at;

  // The second time no backend is asked, whatever ORVEX_BACKEND now says.
  backend.name = "zarn";
  // A free port has no listener, so a second call that went to the backend would fail instead of
  // returning the stored answer.
  backend.zarn_url = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/v1/mainvane";
  const auto second = decide_cached(ledger, kSchema, kState, "default", backend);

  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->cached);
  EXPECT_EQ(second->fingerprint, key);
  // Still "local" although the settings now name zarn: on a hit the source is read from the
  // record, not from the settings.
  EXPECT_EQ(second->source, "local");
  EXPECT_EQ(second->answers, answers);
  EXPECT_EQ(second->confidence, 0.4);
  EXPECT_EQ(backend_calls(), 1u);
  EXPECT_EQ(ledger.misses(), 1u);
  EXPECT_EQ(ledger.hits(), 1u);
  EXPECT_EQ(ledger.lookup(key)->hits, 1u);
}

TEST_F(DecideCachedTest, stored_decision_survives_reopening_the_ledger) {
  {
    // The inner scope destroys the first ledger, so the reopened one can know the decision only
    // from disk. Its single miss is the one counted before reopening, and its single hit comes
    // from the call after it.
    Ledger ledger = Ledger::open(sandbox.data);
    ASSERT_TRUE(decide_cached(ledger, kSchema, kState, "default", backend));
  }
  Ledger reopened = Ledger::open(sandbox.data);
  const auto again = decide_cached(reopened, kSchema, kState, "default", backend);

  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->cached);
  EXPECT_EQ(backend_calls(), 1u);
  EXPECT_EQ(reopened.misses(), 1u);
  EXPECT_EQ(reopened.hits(), 1u);
}

TEST_F(DecideCachedTest, another_model_or_volatile_change_is_a_different_or_the_same_key) {
  Ledger ledger = Ledger::open(sandbox.data);
  ASSERT_TRUE(decide_cached(ledger, kSchema, kState, "default", backend));

  // A dropped member does not change the decision; another model does.
  const auto same = decide_cached(ledger, kSchema, parse(R"({"ticket_id":"T-99","body":"Refund please"})"), "default", backend);
  const auto other = decide_cached(ledger, kSchema, kState, "zarn-1", backend);

  ASSERT_TRUE(same);
  ASSERT_TRUE(other);
  EXPECT_TRUE(same->cached);
  EXPECT_FALSE(other->cached);
  EXPECT_NE(other->fingerprint, same->fingerprint);
  // Three calls in total: the first and the one for another model are misses, and the one with a
  // changed ticket_id is a hit. That gives two requests, two records and two misses.
  EXPECT_EQ(backend_calls(), 2u);
  EXPECT_EQ(ledger.records().size(), 2u);
  EXPECT_EQ(ledger.misses(), 2u);
}

TEST_F(DecideCachedTest, hit_returns_what_the_record_says_not_what_a_backend_would) {
  Ledger ledger = Ledger::open(sandbox.data);
  // The seeded answer is billing while the server would say sales, so the result shows which one
  // was used. It holds a bare string with no confidence, which is why the outcome has none either.
  DecisionRecord seeded = fresh_record("default", kSchema, kState, parse(R"({"queue":"billing"})"), "published");
  ledger.put(seeded);

  const auto outcome = decide_cached(ledger, kSchema, kState, "default", backend);

  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->cached);
  EXPECT_EQ(outcome->source, "published");
  EXPECT_EQ(outcome->answers, parse(R"({"queue":"billing"})"));
  EXPECT_FALSE(outcome->confidence);
  EXPECT_EQ(backend_calls(), 0u);
  EXPECT_EQ(ledger.misses(), 0u);
  // Neither put nor a hit registers the schema; that happens on the miss path.
  EXPECT_TRUE(ledger.schemas().empty());
}

TEST_F(DecideCachedTest, miss_and_schema_are_in_the_ledger_before_the_backend_is_asked) {
  Ledger ledger = Ledger::open(sandbox.data);
  // The starting values are ones the assertions reject, so a handler that never ran would fail the
  // test. They are atomic because the handler writes them while the test's own thread is inside
  // decide_cached.
  std::atomic<std::uint64_t> misses_seen{99};
  std::atomic<bool> schema_seen{false};
  std::atomic<std::size_t> records_seen{99};
  // The handler runs while decide_cached waits for the reply.
  server.reply_with("POST", "/v1/decide", [&](const testkit::RecordedRequest&) {
    misses_seen = ledger.misses();
    schema_seen = ledger.schemas().contains("support.route@2");
    records_seen = ledger.records().size();
    return ScriptedReply{200, kLocalReply};
  });

  ASSERT_TRUE(decide_cached(ledger, kSchema, kState, "default", backend));

  EXPECT_EQ(misses_seen, 1u);
  EXPECT_TRUE(schema_seen);
  EXPECT_EQ(records_seen, 0u);
}

TEST_F(DecideCachedTest, failing_backend_keeps_each_miss_and_the_schema_but_stores_no_record) {
  struct Case {
    const char* label;
    ScriptedReply reply;  // status 0: nobody listening
    const char* starts;
  };
  const std::vector<Case> cases = {
      {"status 500", {500, R"({"error":"overloaded"})"}, "local backend: HTTP 500\n"},
      {"not json", {200, "Internal error"}, "local backend: bad response: "},
      {"unreachable", {0, ""}, "local backend: "},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps the miss counts of one case out of the next.
    testkit::Sandbox scratch;
    if (c.reply.status == 0) {
      backend.local_url = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/v1/decide";
    } else {
      // Set again in each case, so a case may follow the unreachable one without inheriting its
      // dead port.
      backend.local_url = server.url("/v1/decide");
      server.reply("POST", "/v1/decide", c.reply);
    }
    {
      Ledger ledger = Ledger::open(scratch.data);
      // The second attempt shows that a failure is not remembered as an answer: the backend is
      // tried again and the misses go from 1 to 2.
      for (std::uint64_t attempt = 1; attempt <= 2; ++attempt) {
        const auto outcome = decide_cached(ledger, kSchema, kState, "default", backend);
        ASSERT_FALSE(outcome) << c.label;
        // The prefix names the cause, and the fixed hint is matched separately at the end. The
        // text between them, such as a parser's message, is left open.
        EXPECT_TRUE(outcome.error().starts_with(c.starts)) << c.label << ": " << outcome.error();
        EXPECT_TRUE(outcome.error().ends_with("\nno decision backend reachable. Point ORVEX_LOCAL_URL at your "
                                              "model, set ORVEX_BACKEND=zarn (with ZARN_API_KEY), or =mock to try "
                                              "it out. (recall/use never need a backend.)"))
            << c.label;
        EXPECT_EQ(ledger.misses(), attempt) << c.label;
        EXPECT_TRUE(ledger.records().empty()) << c.label;
        EXPECT_EQ(ledger.schemas().count("support.route@2"), 1u) << c.label;
      }
    }
    // What was written before the failure is on disk, not just in memory.
    Ledger reopened = Ledger::open(scratch.data);
    // Equals the two failed attempts above, now read by a ledger that took no part in them.
    EXPECT_EQ(reopened.misses(), 2u) << c.label;
    EXPECT_TRUE(reopened.records().empty()) << c.label;
    EXPECT_EQ(reopened.schemas().count("support.route@2"), 1u) << c.label;
  }
}

TEST_F(DecideCachedTest, mock_decision_has_confidence_only_when_there_are_questions) {
  backend.name = "mock";
  const Schema bare{.id = "bare", .version = 1, .document = parse(R"({"id":"bare","version":1})")};
  Ledger ledger = Ledger::open(sandbox.data);

  // The model is "zarn-1" but the expected source is "mock", because the source follows the
  // backend that answered and not the model asked for.
  const auto with_questions = decide_cached(ledger, kSchema, kState, "zarn-1", backend);
  const auto without = decide_cached(ledger, bare, kState, "zarn-1", backend);

  ASSERT_TRUE(with_questions);
  ASSERT_TRUE(without);
  EXPECT_EQ(with_questions->source, "mock");
  EXPECT_EQ(with_questions->confidence, 0.9);
  // A schema without questions yields an empty object, not null, and with nothing to be confident
  // about the confidence stays unset instead of becoming 0.9 or zero.
  EXPECT_EQ(without->answers, Json::object());
  EXPECT_FALSE(without->confidence);
  EXPECT_FALSE(ledger.lookup(without->fingerprint)->confidence);
  EXPECT_EQ(backend_calls(), 0u);
}

TEST(FreshRecord, carries_the_key_preview_and_confidence_of_a_new_decision) {
  const Json answers = parse(R"({"queue":{"choice":"sales","confidence":0.75},"urgency":{"confidence":0.5}})");
  const Json state = parse(R"({"ticket_id":"T-1","body":"Refund please","n":1.0})");

  const DecisionRecord record = fresh_record("my-model", kSchema, state, answers, "published");

  EXPECT_EQ(record.fingerprint, fingerprint("my-model", kSchema, state));
  EXPECT_EQ(record.model, "my-model");
  EXPECT_EQ(record.schema_id, "support.route");
  EXPECT_EQ(record.schema_version, 2);
  EXPECT_EQ(record.answers, answers);
  // The lowest confidence among the answers is taken: of 0.75 and 0.5 it is 0.5, where an average
  // would give 0.625.
  EXPECT_EQ(record.confidence, 0.5);
  EXPECT_EQ(record.source, "published");
  EXPECT_TRUE(is_timestamp(record.created_at)) << record.created_at;
  EXPECT_FALSE(record.last_hit_at);
  EXPECT_EQ(record.hits, 0u);
  EXPECT_EQ(record.state_preview, preview_state(kSchema, state));
  // The preview is of the redacted state: the dropped ticket id is not in it.
  EXPECT_EQ(record.state_preview->find("T-1"), std::string::npos) << *record.state_preview;
  EXPECT_FALSE(record.publisher);
}

}  // namespace
}  // namespace orvex
