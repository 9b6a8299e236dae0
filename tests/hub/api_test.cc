// The service's answers to bad input, endpoint by endpoint: each a clear 4xx
// with a message, and nothing stored or charged; the same on both stores.
#include <gtest/gtest.h>

#include "hub/api.h"

#include <chrono>

#include "decide/freshness.h"
#include "hub/keys.h"
#include "hub_fixture.h"
#include "store_double.h"
#include "support/run.h"

namespace orvex::hub {
namespace {

// 64 lowercase hex digits, the form a fingerprint must have. The bad-input cases change its letter
// case, its length or its type.
const std::string kFingerprint(64, 'a');

std::string decision(const std::string& members_replaced) {
  Json body{{"answers", {{"q", "a"}}}, {"confidence", 0.5}, {"fingerprint", kFingerprint},
            {"model", "m"},            {"schema_id", "s"},  {"schema_version", 1}};
  // The patch follows the JSON merge rules: a value replaces the member, objects are merged member
  // by member, and a null takes the member out. So {"answers":{"q":"b"}} changes q alone, while
  // {"answers":[1]} replaces the whole object.
  body.merge_patch(Json::parse(members_replaced));
  return body.dump();
}

// Each test runs once per backend on its own fixture: a fresh store holding one account and the
// schema s@1. Requests go straight to handle_request, with no HTTP in between, and share one
// ServiceState, so limits, known keys and pending usage carry over from one send to the next
// within a test.
class ApiTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    auto opened = open_store(fresh_store_url(GetParam(), sandbox.root));
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
    // The test keeps the key itself, which requests must carry, while the store is given its
    // digest.
    key = new_key();
    account = store->create_account(key_digest(key), std::nullopt).value();
    // Published through the API, so that decisions and listings have a schema to refer to. A
    // failed ASSERT in SetUp keeps the test body from running.
    ASSERT_EQ(send("POST", "/api/v1/schemas", R"({"schema":{"id":"s","version":1,"questions":{"q":{}}}})").status,
              201);
  }

  ApiReply send(const std::string& method, const std::string& path, const std::string& body,
                const std::string& authorization = "", const std::string& idempotency_key = "") {
    // An empty authorization means the fixture's own key, so it cannot stand for a missing header.
    // Callers that want no valid key pass some other text, such as "none".
    const ApiRequest request{method, path, authorization.empty() ? "Bearer " + key : authorization, body,
                             "127.0.0.1", idempotency_key};
    return handle_request(request, *store, state);
  }

  // This fixture's account sells its record of kFingerprint at `price`
  // through a listing; a second account (the buyer) holds `balance`.
  struct Sale {
    std::string listing_id, buyer_key, buyer;
    // Takes extra members as JSON text and merges them over a complete recall that names the
    // listing, by the same rules as decision().
    std::string recall(const std::string& members = "{}") const {
      Json body{{"fingerprint", kFingerprint}, {"model", "m"}, {"schema_id", "s"}, {"listing_id", listing_id}};
      body.merge_patch(Json::parse(members));
      return body.dump();
    }
  };
  // The listing names a model and a schema, not a fingerprint; the record stored first is what a
  // recall of kFingerprint then buys. The EXPECTs do not stop a test, so a failed step here shows
  // again in the caller's own checks.
  Sale sell(std::int64_t price, std::int64_t balance) {
    Sale sale;
    EXPECT_EQ(send("PUT", "/api/v1/decisions", decision("{}")).status, 200);
    sale.listing_id = send("POST", "/api/v1/listings", Json{{"model", "m"}, {"price_micros", price}, {"schema_id", "s"}}.dump())
                          .body["listing"]
                          .value("id", "");
    // Created directly in the store, so the buyer does not use up the minting allowance of
    // 127.0.0.1.
    sale.buyer_key = new_key();
    sale.buyer = store->create_account(key_digest(sale.buyer_key), std::nullopt).value();
    if (balance > 0) {
      // deposit returns the new balance, which for an account just created is the amount itself.
      EXPECT_EQ(store->deposit(sale.buyer, balance).value(), balance);
    }
    return sale;
  }

  // Declared before the store and therefore destroyed after it: the store is closed while its
  // sandbox still exists.
  testkit::Sandbox sandbox;
  std::unique_ptr<Store> store;
  std::string key, account;
  ServiceState state;
};

// message_part is a fragment that the message must contain. It names the member or the reason, so
// the wording around it can change without breaking the case.
struct BadInput {
  const char* name;
  const char* method;
  const char* path;
  std::string body;
  int status;
  const char* message_part;
};

// nested(2) gives "[[]]": valid JSON whose only peculiarity is its depth.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_P(ApiTest, bad_input_is_a_clear_4xx_and_changes_nothing) {
  const std::string deep_answers = R"({"answers":{"q":)" + nested(200) + "}}";
  // Several numbers sit just past an edge: 9223372036854775808 is one more than a signed 64-bit
  // integer holds, 1000000000001 is one past the greatest price or deposit, and 3162240001 is one
  // second past a hundred years of 366 days (36600 times 86400 is 3162240000). Amounts must also
  // be written as integers, so 1e3 is refused although its value is whole.
  const std::vector<BadInput> cases{
      // any endpoint with a body
      {"not json", "POST", "/api/v1/recall", "{nope", 400, "not valid JSON"},
      {"array body", "POST", "/api/v1/recall", "[1]", 400, "must be a JSON object"},
      {"empty body", "PUT", "/api/v1/decisions", "", 400, "not valid JSON"},
      {"nested past the parser's limit", "POST", "/api/v1/listings", nested(600), 400, "nests deeper"},
      // schemas
      {"schema missing", "POST", "/api/v1/schemas", "{}", 400, "schema required"},
      {"schema not an object", "POST", "/api/v1/schemas", R"({"schema":[1]})", 400, "schema must be an object"},
      {"schema with a bad id", "POST", "/api/v1/schemas", R"({"schema":{"id":"../x","version":1,"questions":{"q":{}}}})",
       400, "is invalid"},
      {"schema version past 64 bits", "POST", "/api/v1/schemas",
       R"({"schema":{"id":"t","version":9223372036854775808,"questions":{"q":{}}}})", 400, "schema.version"},
      {"schema without questions", "POST", "/api/v1/schemas", R"({"schema":{"id":"t","version":1,"questions":{}}})",
       400, "must be non-empty"},
      {"schema nesting too deep", "POST", "/api/v1/schemas",
       R"({"schema":{"id":"t","version":1,"questions":{"q":)" + nested(200) + "}}}", 400, "nest"},
      {"schema republished with another document", "POST", "/api/v1/schemas",
       R"({"schema":{"id":"s","version":1,"questions":{"other":{}}}})", 409, "s@1"},
      // decisions
      {"fingerprint too short", "PUT", "/api/v1/decisions", decision(R"({"fingerprint":"abc"})"), 400, "fingerprint"},
      {"fingerprint upper case", "PUT", "/api/v1/decisions",
       decision(R"({"fingerprint":")" + std::string(64, 'A') + "\"}"), 400, "lowercase hex"},
      {"fingerprint a number", "PUT", "/api/v1/decisions", decision(R"({"fingerprint":7})"), 400, "fingerprint"},
      {"model empty", "PUT", "/api/v1/decisions", decision(R"({"model":""})"), 400, "model must be"},
      {"model with a control character", "PUT", "/api/v1/decisions", decision(R"({"model":"a\nb"})"), 400,
       "model must be"},
      {"model too long", "PUT", "/api/v1/decisions", decision(R"({"model":")" + std::string(201, 'm') + "\"}"), 400,
       "model must be"},
      {"unknown schema", "PUT", "/api/v1/decisions", decision(R"({"schema_id":"nope"})"), 400, "unknown schema nope@1"},
      {"unpublished version", "PUT", "/api/v1/decisions", decision(R"({"schema_version":2})"), 400, "s@2"},
      {"version fractional", "PUT", "/api/v1/decisions", decision(R"({"schema_version":1.5})"), 400, "schema_version"},
      {"version zero", "PUT", "/api/v1/decisions", decision(R"({"schema_version":0})"), 400, "schema_version"},
      {"answers not an object", "PUT", "/api/v1/decisions", decision(R"({"answers":[1]})"), 400, "answers must be"},
      {"answers nesting too deep", "PUT", "/api/v1/decisions", decision(deep_answers), 400, "nest"},
      {"confidence a string", "PUT", "/api/v1/decisions", decision(R"({"confidence":"high"})"), 400, "confidence"},
      // listings
      {"price negative", "POST", "/api/v1/listings", R"({"model":"m","price_micros":-1,"schema_id":"s"})", 400,
       "price_micros"},
      {"price fractional", "POST", "/api/v1/listings", R"({"model":"m","price_micros":1.5,"schema_id":"s"})", 400,
       "price_micros"},
      {"price above the limit", "POST", "/api/v1/listings",
       R"({"model":"m","price_micros":1000000000001,"schema_id":"s"})", 400, "price_micros"},
      {"price past 64 bits", "POST", "/api/v1/listings",
       R"({"model":"m","price_micros":99999999999999999999,"schema_id":"s"})", 400, "price_micros"},
      {"price a string", "POST", "/api/v1/listings", R"({"model":"m","price_micros":"5","schema_id":"s"})", 400,
       "price_micros"},
      {"listing of an unknown schema", "POST", "/api/v1/listings", R"({"model":"m","price_micros":5,"schema_id":"x"})",
       400, "unknown schema x"},
      // recall
      {"recall fingerprint wrong length", "POST", "/api/v1/recall", R"({"fingerprint":"ab","model":"m","schema_id":"s"})",
       400, "fingerprint"},
      {"recall unknown listing", "POST", "/api/v1/recall",
       R"({"fingerprint":")" + kFingerprint + R"(","listing_id":"lst-none","model":"m","schema_id":"s"})", 404,
       "no listing lst-none"},
      {"recall listing id a number", "POST", "/api/v1/recall",
       R"({"fingerprint":")" + kFingerprint + R"(","listing_id":5,"model":"m","schema_id":"s"})", 400, "listing_id"},
      {"recall schema id missing", "POST", "/api/v1/recall", R"({"fingerprint":")" + kFingerprint + R"(","model":"m"})",
       400, "schema_id"},
      {"recall max age negative", "POST", "/api/v1/recall",
       R"({"fingerprint":")" + kFingerprint + R"(","max_age_seconds":-1,"model":"m","schema_id":"s"})", 400,
       "max_age_seconds must be"},
      {"recall max age a unit text", "POST", "/api/v1/recall",
       R"({"fingerprint":")" + kFingerprint + R"(","max_age_seconds":"15m","model":"m","schema_id":"s"})", 400,
       "max_age_seconds must be"},
      {"recall max age fractional", "POST", "/api/v1/recall",
       R"({"fingerprint":")" + kFingerprint + R"(","max_age_seconds":1.5,"model":"m","schema_id":"s"})", 400,
       "max_age_seconds must be"},
      {"recall max age past a hundred years", "POST", "/api/v1/recall",
       R"({"fingerprint":")" + kFingerprint + R"(","max_age_seconds":3162240001,"model":"m","schema_id":"s"})", 400,
       "max_age_seconds must be"},
      // deposits
      {"deposit zero", "POST", "/api/v1/wallet/deposit", R"({"micros":0})", 400, "micros must be"},
      {"deposit negative", "POST", "/api/v1/wallet/deposit", R"({"micros":-5})", 400, "micros must be"},
      {"deposit fractional", "POST", "/api/v1/wallet/deposit", R"({"micros":1.5})", 400, "micros must be"},
      {"deposit exponent form", "POST", "/api/v1/wallet/deposit", R"({"micros":1e3})", 400, "micros must be"},
      {"deposit missing", "POST", "/api/v1/wallet/deposit", R"({})", 400, "micros must be"},
      {"deposit one past the limit", "POST", "/api/v1/wallet/deposit", R"({"micros":1000000000001})", 400,
       "micros must be"},
      {"deposit huge", "POST", "/api/v1/wallet/deposit", R"({"micros":18446744073709551615})", 400, "micros must be"},
      // NUL in any text: some stores cut text there, others refuse it
      {"NUL in a schema id", "POST", "/api/v1/schemas",
       R"({"schema":{"id":"t\u0000zzz","version":1,"questions":{"q":{}}}})", 400, "NUL"},
      {"NUL in a question name", "POST", "/api/v1/schemas",
       R"({"schema":{"id":"t","version":1,"questions":{"q\u0000":{}}}})", 400, "NUL"},
      {"NUL in a decision's schema id", "PUT", "/api/v1/decisions", decision(R"({"schema_id":"s\u0000zzz"})"), 400,
       "NUL"},
      {"NUL in a model", "PUT", "/api/v1/decisions", decision(R"({"model":"m\u0000"})"), 400, "NUL"},
      {"NUL in an answer", "PUT", "/api/v1/decisions", decision(R"({"answers":{"q":"a\u0000b"}})"), 400, "NUL"},
      {"NUL in an answer's name", "PUT", "/api/v1/decisions", decision(R"({"answers":{"q\u0000":"a"}})"), 400, "NUL"},
      {"NUL in a listing's schema id", "POST", "/api/v1/listings",
       R"({"model":"m","price_micros":5,"schema_id":"s\u0000x"})", 400, "NUL"},
      {"NUL in a recall's listing id", "POST", "/api/v1/recall",
       R"({"fingerprint":")" + kFingerprint + R"(","listing_id":"lst\u0000x","model":"m","schema_id":"s"})", 400,
       "NUL"},
      {"NUL in an unknown member", "POST", "/api/v1/wallet/deposit", R"({"micros":5,"note":["\u0000"]})", 400, "NUL"},
      // paths and methods
      {"unknown path", "GET", "/api/v1/nope", "", 404, "no endpoint /api/v1/nope"},
      {"outside the api", "GET", "/v1/wallet", "", 404, "under /api"},
      {"wrong method", "DELETE", "/api/v1/wallet", "", 405, "use GET"},
      {"get on recall", "GET", "/api/v1/recall", "", 405, "use POST"},
  };
  for (const BadInput& input : cases) {
    // Each case carries the fixture's valid key, so a 4xx is about the input and not about who
    // sent it.
    const ApiReply reply = send(input.method, input.path, input.body);
    EXPECT_EQ(reply.status, input.status) << input.name << ": " << reply.body.dump();
    // A reply without a message yields empty text, in which the fragment cannot be found, so the
    // case fails instead of throwing.
    const std::string message = reply.body.value("message", "");
    EXPECT_NE(message.find(input.message_part), std::string::npos) << input.name << ": " << message;
  }
  // The state is checked once after the loop. The fixture creates no listing, so a single one here
  // would come from a refused request.
  EXPECT_TRUE(store->listings().value().empty());
  // Several rejected schemas carry the id t, which nothing else in this test publishes, so a
  // document stored in spite of its error would show here.
  EXPECT_FALSE(store->schema_published("t", std::nullopt).value());
  // The length 5 is given because a string built from the literal alone would end at the NUL and
  // ask about t a second time.
  EXPECT_FALSE(store->schema_published(std::string("t\0zzz", 5), std::nullopt).value());
  const MoneyTotals totals = store->money_totals().value();
  EXPECT_EQ(totals.deposits, 0);
  EXPECT_EQ(totals.charges, 0);
  EXPECT_EQ(store->usage(account).value().recalls, 0);
}

TEST_P(ApiTest, every_keyed_endpoint_refuses_a_missing_or_unknown_key_and_says_how_to_get_one) {
  const std::vector<std::pair<std::string, std::string>> keyed{
      {"POST", "/api/v1/schemas"}, {"PUT", "/api/v1/decisions"}, {"POST", "/api/v1/listings"},
      {"POST", "/api/v1/recall"},  {"GET", "/api/v1/usage"},     {"GET", "/api/v1/earnings"},
      {"GET", "/api/v1/wallet"},   {"POST", "/api/v1/wallet/deposit"}};
  // Every route gets the same body. It is a valid deposit but no schema, decision, listing or
  // recall, so a 401 instead of a 200 or 400 shows that the key is looked at before the body.
  for (const auto& [method, path] : keyed) {
    // The last two hold the real key in a wrong frame: one lacks the space after the scheme, the
    // other names a different scheme. None of the texts is empty, so send() does not put the valid
    // key in their place.
    for (const std::string& authorization :
         std::vector<std::string>{"Bearer ", "bearer ", "Bearer ohk_wrong", "Basic abc", "Bearer" + key, "Bearerx " + key}) {
      const ApiReply reply = send(method, path, R"({"micros":5})", authorization);
      EXPECT_EQ(reply.status, 401) << method << " " << path << " with " << authorization;
      EXPECT_NE(reply.body.value("message", "").find("orvex publish --remote"), std::string::npos);
    }
  }
  // These two routes need no key; "none" keeps send() from supplying one.
  EXPECT_EQ(send("GET", "/api/v1/listings", "", "none").status, 200);
  EXPECT_EQ(send("GET", "/health", "", "none").status, 200);
  // The scheme's name is case-insensitive, as HTTP's are.
  for (const std::string scheme : {"Bearer ", "bearer ", "BEARER ", "bEaReR "}) {
    EXPECT_EQ(send("GET", "/api/v1/wallet", "", scheme + key).status, 200) << scheme;
  }
  // The deposit route was tried with a good amount and bad keys, so a credit made before the key
  // check would show here.
  EXPECT_EQ(store->money_totals().value().deposits, 0);
}

TEST_P(ApiTest, schemas_are_idempotent_per_document) {
  // SetUp has already published this document, so posting it again answers 200 and not the 201 of
  // a first publication.
  const std::string body = R"({"schema":{"id":"s","version":1,"questions":{"q":{}}}})";
  EXPECT_EQ(send("POST", "/api/v1/schemas", body).status, 200);
  // The same document with its members in another order is the same document.
  EXPECT_EQ(send("POST", "/api/v1/schemas", R"({"schema":{"questions":{"q":{}},"version":1,"id":"s"}})").status, 200);
}

TEST_P(ApiTest, minting_is_limited_per_peer_address) {
  int minted = 0;
  ApiReply last;
  // Thirty tries against an allowance of ten, so the last reply is a refusal. The exact count
  // holds as long as the loop is over before a further mint is earned back.
  for (int i = 0; i < 30; ++i) {
    // Calls handle_request itself because send() fixes the peer address, and the allowance is
    // counted by that address.
    last = handle_request({"POST", "/api/v1/keys", "", "{}", "10.0.0.9"}, *store, state);
    if (last.status == 201) ++minted;
  }
  EXPECT_EQ(minted, 10);
  EXPECT_EQ(last.status, 429);
  EXPECT_NE(last.body.value("message", "").find("try again"), std::string::npos);
  // Another address has its own allowance.
  EXPECT_EQ(handle_request({"POST", "/api/v1/keys", "", "{}", "10.0.0.10"}, *store, state).status, 201);
}

TEST_P(ApiTest, operator_policies_name_the_operator_commands) {
  // The first flag is for minting and the second for deposits; false closes the route even to a
  // caller with a valid key.
  state.policy = ApiPolicy{false, false};
  ApiReply reply = send("POST", "/api/v1/keys", "{}");
  EXPECT_EQ(reply.status, 403);
  EXPECT_NE(reply.body.value("message", "").find("orvex-hub key new"), std::string::npos);
  reply = send("POST", "/api/v1/wallet/deposit", R"({"micros":5})");
  EXPECT_EQ(reply.status, 403);
  // The message carries the account's id, so it gives the operator's command together with the
  // account it is for.
  EXPECT_NE(reply.body.value("message", "").find("orvex-hub deposit " + account), std::string::npos);
  EXPECT_EQ(store->money_totals().value().deposits, 0);
}

TEST_P(ApiTest, free_recalls_show_in_usage_at_once_and_reach_the_store_when_flushed) {
  const std::string miss = R"({"fingerprint":")" + kFingerprint + R"(","model":"m","schema_id":"s"})";
  // Nothing has been stored under this fingerprint, so the recall is a miss and costs nothing.
  EXPECT_EQ(send("POST", "/api/v1/recall", miss).body, Json::parse(R"({"charged_micros":0,"hit":false})"));
  // The service's answer includes counts still held in state, while the store on its own says 0
  // until the flush.
  EXPECT_EQ(send("GET", "/api/v1/usage", "").body["misses"], 1);
  EXPECT_EQ(store->usage(account).value().misses, 0);
  ASSERT_TRUE(state.usage.flush(*store));
  EXPECT_EQ(store->usage(account).value().misses, 1);
  // Still one miss: the flush moves the count from state to the store. A count left behind in
  // state would be added again and show as 2.
  EXPECT_EQ(send("GET", "/api/v1/usage", "").body,
            Json({{"account", account}, {"charged_micros", 0}, {"hits", 0}, {"misses", 1}, {"recalls", 1}}));
}

// A recall with a freshness limit learns when its record was stored; one
// without is answered as it always was. A record past the limit is a miss,
// counted as one.
TEST_P(ApiTest, a_recall_with_a_limit_gets_the_records_time_and_misses_an_old_one) {
  ASSERT_EQ(send("PUT", "/api/v1/decisions", decision("{}")).status, 200);
  // The record is not listed for sale, so another account can recall it with an empty wallet.
  const std::string buyer_key = new_key();
  const std::string buyer = store->create_account(key_digest(buyer_key), std::nullopt).value();
  // limit is spliced in before the closing brace, so it must be empty or start with a comma.
  const auto recall = [&](const std::string& limit) {
    return send("POST", "/api/v1/recall",
                R"({"fingerprint":")" + kFingerprint + R"(","model":"m","schema_id":"s")" + limit + "}",
                "Bearer " + buyer_key);
  };
  const ApiReply plain = recall("");
  EXPECT_FALSE(plain.body["record"].contains("created_at")) << plain.body.dump();
  const ApiReply limited = recall(R"(,"max_age_seconds":3600)");
  ASSERT_EQ(limited.body["hit"], true) << limited.body.dump();
  const auto stored = parse_utc_timestamp(limited.body["record"].value("created_at", ""));
  ASSERT_TRUE(stored) << limited.body.dump();
  // Five minutes either way are enough to show a time of storing that is about now, and leave room
  // for a slow run or for clocks that differ.
  EXPECT_LE(std::chrono::abs(std::chrono::system_clock::now() - *stored), std::chrono::minutes(5));

  // Stored an hour and a half ago: too old for an hour, a miss.
  ASSERT_TRUE(store->put_decision({account, kFingerprint, "m", "s", 1, R"({"q":"a"})", std::nullopt,
                                   std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                           .count() -
                                       5400}));
  // The record put straight into the store replaces the earlier one and is dated 5400 seconds
  // back. That is past a limit of 3600, a miss, but within one of 7200, a hit on the next line.
  EXPECT_EQ(recall(R"(,"max_age_seconds":3600)").body, Json::parse(R"({"charged_micros":0,"hit":false})"));
  EXPECT_EQ(recall(R"(,"max_age_seconds":7200)").body["hit"], true);
  // Four recalls were made by this buyer. The hits are the one without a limit, the first with
  // 3600 and the one with 7200; the miss is the second with 3600.
  const Json usage = send("GET", "/api/v1/usage", "", "Bearer " + buyer_key).body;
  EXPECT_EQ(usage["hits"], 3) << usage;
  EXPECT_EQ(usage["misses"], 1) << usage;
}

// Confidence is optional: absent or null is kept as null, a number as that
// number, on every store.
TEST_P(ApiTest, a_decision_keeps_its_confidence_or_its_absence) {
  struct Case {
    const char* name;
    std::string body;
    Json confidence;  // what a recall gives back
  };
  // Parsed back into Json so that the member can be erased, which gives a body that does not
  // mention confidence at all.
  Json without = Json::parse(decision("{}"));
  without.erase("confidence");
  // 0 and 1 go out as integers and are compared with 0.0 and 1.0. Json compares numbers by value,
  // so either form in the reply passes.
  const std::vector<Case> cases{
      {"absent", without.dump(), nullptr},
      {"null", decision(R"({"confidence":null})"), nullptr},
      {"zero", decision(R"({"confidence":0})"), 0.0},
      {"one", decision(R"({"confidence":1})"), 1.0},
      {"a fraction", decision(R"({"confidence":0.25})"), 0.25},
  };
  const std::string other_key = new_key();
  store->create_account(key_digest(other_key), std::nullopt).value();
  const std::string recall = R"({"fingerprint":")" + kFingerprint + R"(","model":"m","schema_id":"s"})";
  for (const Case& c : cases) {
    // Each put has the same account, fingerprint, model and schema version as the one before. It
    // has to take that record's place, or the recall would show an earlier case's confidence.
    const ApiReply put = send("PUT", "/api/v1/decisions", c.body);
    EXPECT_EQ(put.status, 200) << c.name << ": " << put.body.dump();
    const ApiReply hit = send("POST", "/api/v1/recall", recall, "Bearer " + other_key);
    EXPECT_EQ(hit.body["record"]["confidence"], c.confidence) << c.name << ": " << hit.body.dump();
  }
}

TEST_P(ApiTest, a_bought_record_is_not_published_as_the_buyers_own) {
  // The balance covers exactly one recall at this price, so the purchase empties the buyer's
  // wallet.
  const Sale sale = sell(1500, 1500);
  const ApiReply bought = send("POST", "/api/v1/recall", sale.recall(), "Bearer " + sale.buyer_key);
  ASSERT_EQ(bought.body["charged_micros"], 1500) << bought.body.dump();
  // The buyer pushes what it bought as its own decision (other answers too).
  for (const std::string& members : {std::string("{}"), std::string(R"({"answers":{"q":"b"},"confidence":null})")}) {
    // Refused with the bought answers and with changed ones alike: the purchase of this
    // fingerprint decides, not the contents of the push.
    const ApiReply pushed = send("PUT", "/api/v1/decisions", decision(members), "Bearer " + sale.buyer_key);
    EXPECT_EQ(pushed.status, 409) << pushed.body.dump();
    EXPECT_NE(pushed.body.value("message", "").find("bought through listing " + sale.listing_id), std::string::npos)
        << pushed.body.dump();
  }
  // A third account still meets the seller's price.
  const std::string third = new_key();
  store->create_account(key_digest(third), std::nullopt).value();
  // No listing_id here, so the service has to find the record itself. A free copy published by the
  // buyer would answer it with a hit; as things stand the new account's empty wallet meets the
  // price and gets 402.
  const std::string unnamed = R"({"fingerprint":")" + kFingerprint + R"(","model":"m","schema_id":"s"})";
  EXPECT_EQ(send("POST", "/api/v1/recall", unnamed, "Bearer " + third).status, 402);
  // The buyer's own decisions of other fingerprints are published as before.
  EXPECT_EQ(send("PUT", "/api/v1/decisions", decision(R"({"fingerprint":")" + std::string(64, 'b') + R"("})"),
                 "Bearer " + sale.buyer_key)
                .status,
            200);
}

TEST_P(ApiTest, a_recall_is_charged_only_within_the_buyers_max_price) {
  struct Case {
    const char* name;
    std::string members;
    int status;
    // What the wallet must lose in this case, which is 0 for each refused one.
    std::int64_t charged;
    const char* message_part;
  };
  const std::vector<Case> cases{
      {"below the price", R"({"max_price_micros":99})", 402, 0, "more than your max_price_micros"},
      {"zero", R"({"max_price_micros":0})", 402, 0, "more than your max_price_micros"},
      {"at the price", R"({"max_price_micros":100})", 200, 100, ""},
      {"above the price", R"({"max_price_micros":5000})", 200, 100, ""},
      {"null: no limit", R"({"max_price_micros":null})", 200, 100, ""},
      {"negative", R"({"max_price_micros":-1})", 400, 0, "max_price_micros must be"},
      {"fractional", R"({"max_price_micros":99.5})", 400, 0, "max_price_micros must be"},
      {"text", R"({"max_price_micros":"100"})", 400, 0, "max_price_micros must be"},
  };
  // With a price of 100 and a balance of 1000, three of the cases are charged and 700 is left, so
  // no case is refused for want of money.
  const Sale sale = sell(100, 1000);
  std::int64_t balance = 1000;
  for (const Case& c : cases) {
    const ApiReply reply = send("POST", "/api/v1/recall", sale.recall(c.members), "Bearer " + sale.buyer_key);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body.dump();
    // Successful cases have an empty fragment, which find() locates at position 0 of any text, so
    // this check passes for them whatever the reply says.
    EXPECT_NE(reply.body.value("message", "").find(c.message_part), std::string::npos) << c.name;
    if (c.status == 402) {
      // The 402 quotes the listing, so the buyer learns the price that its limit fell short of.
      EXPECT_EQ(reply.body["listing"]["price_micros"], 100) << c.name;
    }
    // The expected balance is carried along and compared after each case, so a wrong charge is
    // pinned to the case that made it.
    balance -= c.charged;
    EXPECT_EQ(store->account(sale.buyer).value().balance_micros, balance) << c.name;
  }
}

TEST_P(ApiTest, a_short_wallet_is_told_what_it_lacks) {
  // The price less the balance, 1500 - 400 = 1100, is the least further deposit, and the message
  // must name it.
  const Sale sale = sell(1500, 400);
  const ApiReply reply = send("POST", "/api/v1/recall", sale.recall(), "Bearer " + sale.buyer_key);
  EXPECT_EQ(reply.status, 402);
  EXPECT_EQ(reply.body.value("message", ""),
            "this record costs 1500 micros per recall and your wallet holds 400 — deposit at least 1100 more micros");
  EXPECT_EQ(reply.body["balance_micros"], 400);
  const ApiReply unknown = send("POST", "/api/v1/recall", sale.recall(R"({"listing_id":"lst-none"})"),
                                "Bearer " + sale.buyer_key);
  EXPECT_NE(unknown.body.value("message", "").find("`orvex market --json`"), std::string::npos);
}

TEST_P(ApiTest, an_idempotency_key_gives_the_first_reply_again_and_moves_no_money_again) {
  const Sale sale = sell(100, 1000);
  const std::string buyer = "Bearer " + sale.buyer_key;
  // The first use of recall-1 does the work and takes 100 from the 1000.
  const ApiReply first = send("POST", "/api/v1/recall", sale.recall(), buyer, "recall-1");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  // The whole body is compared, so the retry repeats the charge of 100 in its text although the
  // wallet pays nothing and stays at 900.
  EXPECT_EQ(send("POST", "/api/v1/recall", sale.recall(), buyer, "recall-1").body, first.body);
  EXPECT_EQ(store->account(sale.buyer).value().balance_micros, 900);
  // Another key is another recall, charged again.
  EXPECT_EQ(send("POST", "/api/v1/recall", sale.recall(), buyer, "recall-2").body["charged_micros"], 100);
  EXPECT_EQ(store->account(sale.buyer).value().balance_micros, 800);

  // Two charges have left 800, so the deposit of 50 must answer 850.
  const ApiReply deposited = send("POST", "/api/v1/wallet/deposit", R"({"micros":50})", buyer, "top-up 1");
  ASSERT_EQ(deposited.status, 200);
  EXPECT_EQ(deposited.body["balance_micros"], 850);
  // Even a retry with another amount gets the first reply and credits nothing.
  EXPECT_EQ(send("POST", "/api/v1/wallet/deposit", R"({"micros":70})", buyer, "top-up 1").body, deposited.body);
  EXPECT_EQ(store->account(sale.buyer).value().balance_micros, 850);

  // The same key from another account is that account's own.
  EXPECT_EQ(send("POST", "/api/v1/wallet/deposit", R"({"micros":50})", "", "top-up 1").body["balance_micros"], 50);
  // A key used on one route does not answer for another.
  const ApiReply crossed = send("POST", "/api/v1/recall", sale.recall(), buyer, "top-up 1");
  // This account has already used "top-up 1" for a deposit, so the recall is turned away before
  // any charge, and the message names the route that holds the key.
  EXPECT_EQ(crossed.status, 409);
  EXPECT_NE(crossed.body.value("message", "").find("POST /v1/wallet/deposit"), std::string::npos);

  // One character too many, a control character, and text outside ASCII. Both routes that take a
  // key must refuse them; a key of exactly 200 characters is accepted further down.
  for (const std::string& bad : {std::string(201, 'k'), std::string("a\tb"), std::string("caf\xc3\xa9")}) {
    EXPECT_EQ(send("POST", "/api/v1/wallet/deposit", R"({"micros":5})", buyer, bad).status, 400) << bad;
    EXPECT_EQ(send("POST", "/api/v1/recall", sale.recall(), buyer, bad).status, 400) << bad;
  }
  EXPECT_EQ(send("POST", "/api/v1/wallet/deposit", R"({"micros":5})", buyer, std::string(200, 'k')).status, 200);
  const MoneyTotals totals = store->money_totals().value();
  // The two rows are recall-1 and recall-2. Neither the retry, the crossed key nor the malformed
  // keys may have added one.
  EXPECT_EQ(totals.charge_rows, 2);
  EXPECT_TRUE(totals.balanced());
}

// A database that stops answering: every route that reads or writes it,
// /health included, answers 503 with a message to try again (never 500), and
// answers again once it is back.
TEST_P(ApiTest, a_store_that_fails_answers_503_and_health_says_so) {
  // The sale is made on the working store, before the wrapper below is told to fail.
  const Sale sale = sell(10, 100);
  // Wraps the same store, so everything sold and deposited is still there once down is false
  // again.
  PassingStore flaky(*store);
  // send() is tied to *store; this one goes through the wrapper and acts as the buyer.
  const auto through = [&](const std::string& method, const std::string& path, const std::string& body) {
    return handle_request({method, path, "Bearer " + sale.buyer_key, body, "127.0.0.1"}, flaky, state);
  };
  const std::vector<std::tuple<std::string, std::string, std::string>> routes{
      {"GET", "/health", ""},
      {"GET", "/api/v1/listings", ""},
      {"POST", "/api/v1/recall", sale.recall()},
      {"POST", "/api/v1/wallet/deposit", R"({"micros":5})"},
      {"GET", "/api/v1/wallet", ""},
      {"GET", "/api/v1/usage", ""},
      {"PUT", "/api/v1/decisions", decision(R"({"fingerprint":")" + std::string(64, 'c') + R"("})")},
      {"POST", "/api/v1/keys", "{}"},
  };
  flaky.down = true;
  state.known_keys.clear();  // the key is checked against the store too
  for (const auto& [method, path, body] : routes) {
    const ApiReply reply = through(method, path, body);
    EXPECT_EQ(reply.status, 503) << method << " " << path;
    EXPECT_NE(reply.body.value("message", "").find("try again"), std::string::npos) << method << " " << path;
  }
  flaky.down = false;
  EXPECT_EQ(through("GET", "/health", "").body, Json({{"status", "ok"}}));
  // The recall refused during the outage can simply be sent again, and it is charged its price of
  // 10.
  EXPECT_EQ(through("POST", "/api/v1/recall", sale.recall()).body["charged_micros"], 10);
  EXPECT_TRUE(store->money_totals().value().balanced());
}

// Each kind of store failure has its own answer: try again later, change the
// request, or a fault; none of them shows the database's own words.
TEST_P(ApiTest, store_failures_answer_by_their_kind) {
  struct Case {
    StoreError::Kind kind;
    int status;
    const char* message_part;
  };
  PassingStore failing(*store);
  failing.down = true;
  // unavailable and conflict share one answer because for both the same request may succeed later.
  // refused needs another request, and fault is the one kind that gives a 500.
  for (const Case& c : {Case{StoreError::Kind::unavailable, 503, "try again shortly"},
                        Case{StoreError::Kind::conflict, 503, "try again shortly"},
                        Case{StoreError::Kind::refused, 409, "refused this change"},
                        Case{StoreError::Kind::fault, 500, "failed on this request"}}) {
    // down_as selects the kind of error the wrapper reports while it is down.
    failing.down_as = c.kind;
    const ApiReply reply =
        handle_request({"POST", "/api/v1/wallet/deposit", "Bearer " + key, R"({"micros":5})", "127.0.0.1"}, failing,
                       state);
    EXPECT_EQ(reply.status, c.status);
    const std::string message = reply.body.value("message", "");
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    EXPECT_EQ(message.find("could not connect"), std::string::npos) << message;
  }
}

// GoogleTest expands parameterised tests when the program starts, so the TEST_P after this line
// also runs on both stores. backend_name supplies the name of each instance.
INSTANTIATE_TEST_SUITE_P(Stores, ApiTest, ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

// Each policy does what it says, alone and together.
TEST_P(ApiTest, minting_and_deposits_open_or_closed_each_do_what_they_say) {
  struct Case {
    bool mint, deposits;
  };
  // One fixture serves all four pairs, so the minted keys add up; two mints stay under the ten
  // that one address is allowed.
  for (const Case& c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    state.policy = ApiPolicy{c.mint, c.deposits};
    const std::string label = std::string("mint ") + (c.mint ? "open" : "operator") + ", deposits " +
                              (c.deposits ? "open" : "operator");
    // Two of the pairs let a deposit of 5 through, so the balance grows along the way and the
    // check is relative to what it was just before.
    const std::int64_t before = store->account(account).value().balance_micros;
    EXPECT_EQ(send("POST", "/api/v1/keys", "{}").status, c.mint ? 201 : 403) << label;
    EXPECT_EQ(send("POST", "/api/v1/wallet/deposit", R"({"micros":5})").status, c.deposits ? 200 : 403) << label;
    EXPECT_EQ(store->account(account).value().balance_micros, before + (c.deposits ? 5 : 0)) << label;
  }
}

TEST(MintLimiter, refills_a_few_a_minute) {
  // Two at once, then three a minute, which is one every 20 seconds. 21 seconds after both are
  // spent 1.05 has come back and one call is allowed; a second later there is at most 0.1, and the
  // call is refused.
  MintLimiter limiter(2, 3);
  // Times are handed to allow(), so the test can move the clock without sleeping.
  const auto start = MintLimiter::Clock::now();
  EXPECT_TRUE(limiter.allow("p", start));
  EXPECT_TRUE(limiter.allow("p", start));
  EXPECT_FALSE(limiter.allow("p", start));
  EXPECT_TRUE(limiter.allow("p", start + std::chrono::seconds(21)));
  EXPECT_FALSE(limiter.allow("p", start + std::chrono::seconds(22)));
}

}  // namespace
}  // namespace orvex::hub

namespace orvex::hub {
namespace {

TEST(MintLimiter, refills_no_further_than_the_burst) {
  MintLimiter limiter(2, 3);
  const auto start = MintLimiter::Clock::now();
  // A day idle refills to the burst of 2, not to a day's worth.
  const auto later = start + std::chrono::hours(24);
  // Spends one of the two. A day at three a minute would earn 4320 more, but the cap leaves 2, so
  // the third call at the later time is refused.
  EXPECT_TRUE(limiter.allow("p", start));
  EXPECT_TRUE(limiter.allow("p", later));
  EXPECT_TRUE(limiter.allow("p", later));
  EXPECT_FALSE(limiter.allow("p", later));
}

TEST(MintLimiter, pruning_many_peers_keeps_the_ones_still_limited) {
  // With a burst of one, a single call uses up a peer's allowance.
  MintLimiter limiter(1, 3);
  const auto start = MintLimiter::Clock::now();
  EXPECT_TRUE(limiter.allow("limited", start));
  EXPECT_FALSE(limiter.allow("limited", start));
  // More than ten thousand other peers, each refilled by the time of the
  // next call, so the map is pruned then.
  for (int i = 0; i < 10'001; ++i) limiter.allow("peer-" + std::to_string(i), start - std::chrono::minutes(10));
  const auto soon = start + std::chrono::seconds(1);
  // This call prunes the map. The other peers made their one call ten minutes before start, and 20
  // seconds were enough to earn it back, so forgetting them changes nothing.
  EXPECT_TRUE(limiter.allow("fresh", soon));
  // One second has earned this peer a twentieth of a mint. Had pruning dropped it, it would come
  // back as a new peer with a full burst and be allowed.
  EXPECT_FALSE(limiter.allow("limited", soon));
}

}  // namespace
}  // namespace orvex::hub
