/*
 * Turns one API request into one reply: the path is cut to the part below the API prefix, matched
 * against a table of routes, the caller's key is resolved to an account where the route asks for
 * one, and the route's handler runs. Handlers that take a body check it member by member and reply
 * at the first failure, before anything is written. Helpers pass failures up as std::expected
 * whose error is already the finished reply, so a handler only returns it. Schemas, decisions and
 * listings are written through the write group shared in ServiceState, while minted keys, recalls
 * and deposits go to the store directly. Recalls and deposits first look for a reply kept under
 * their Idempotency-Key, and give the store what it needs to keep a new one.
 */
#include "hub/api.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>

#include "canon/fingerprint.h"
#include "hub/keys.h"
#include "hub/page.h"
#include "schema/schema.h"
#include "store/record.h"

namespace orvex::hub {
namespace {

// Counted in bytes, not characters. kModelRule spells the number out in its text, so the two
// change together.
constexpr std::size_t kMaxModelBytes = 200;
constexpr std::size_t kMaxListingIdBytes = 128;
// The refusal in idempotency_key repeats this number in its text.
constexpr std::size_t kMaxIdempotencyKeyBytes = 200;

// One text for a missing, a malformed and an unknown key, so the reply does not tell which of them
// it was.
const std::string kKeyHelp =
    "missing or unknown API key — get one with `orvex publish --remote` (it mints one through POST /api/v1/keys) "
    "and send it as ORVEX_API_KEY";
const std::string kStoreDown = "the catalogue's database is not answering — try again shortly";

// A request that fails a check: the reply to send instead.
using Checked = std::expected<Json, ApiReply>;

ApiReply bad_request(std::string text) { return message_reply(400, std::move(text)); }

// Whether any text of the value (a member name or a string) holds a NUL:
// stores keep text up to its first NUL or refuse it, so it is refused here,
// the same for every store.
bool holds_nul(const Json& value) {
  // The text is searched over its whole length, so a NUL in the middle is found as well as one at
  // the end.
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_array()) return std::any_of(value.begin(), value.end(), [](const Json& item) { return holds_nul(item); });
  if (!value.is_object()) return false;
  for (const auto& [name, item] : value.items()) {
    // Member names are searched as well as values, since names inside a schema or an answers
    // object are stored as text too.
    if (name.find('\0') != std::string::npos || holds_nul(item)) return true;
  }
  return false;
}

// The steps run from cheapest to deepest: the nesting of the raw text is checked before it is
// parsed, which also bounds the recursion of holds_nul over the parsed value. Handlers can then
// read members without asking first whether the body is an object.
Checked parse_object(const std::string& body) {
  if (is_json_nested_too_deep(body))
    return std::unexpected(bad_request("request body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
  auto parsed = parse_json(body);
  if (!parsed) return std::unexpected(bad_request("request body is not valid JSON: " + parsed.error()));
  if (!parsed->is_object()) return std::unexpected(bad_request("request body must be a JSON object"));
  if (holds_nul(*parsed)) return std::unexpected(bad_request("request body text must not hold NUL characters (\\u0000)"));
  return std::move(*parsed);
}

// Takes a pointer so that the result of member() can be passed as it is: a missing member is null
// and simply fails.
bool is_fingerprint(const Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  // The qualified name is needed: unqualified, the function being defined here would hide the one
  // that takes text.
  return orvex::is_fingerprint(value->get_ref<const std::string&>());
}

// Non-empty UTF-8 text of at most 200 bytes with no control characters.
std::optional<std::string> model_of(const Json& body) {
  const Json* value = member(body, "model");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxModelBytes) return std::nullopt;
  // Read as unsigned so that bytes of non-ASCII text pass: the first byte of a two-byte letter
  // such as 0xC3 would be -61 as a signed char, and fail the test against 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return text;
}
const std::string kModelRule = "model must be non-empty text of at most 200 bytes without control characters";

// Checks only that the id is non-empty text. Whether such a schema is published is asked of the
// store by put_decision and post_listing; a recall goes ahead without that question.
std::optional<std::string> schema_id_of(const Json& body) {
  const Json* value = member(body, "schema_id");
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}
const std::string kSchemaIdRule = "schema_id must be the id of a published schema (non-empty text)";

// With a version the name reads as in "a@2" for id "a" and version 2; without one it is the bare
// id.
std::string unknown_schema(const std::string& id, std::optional<std::int64_t> version) {
  const std::string name = version ? id + "@" + std::to_string(*version) : id;
  return "unknown schema " + name + " — publish it first (`orvex publish --remote` sends schemas before decisions)";
}

// Wall-clock time, because the value is stored with decisions and turned back into a timestamp in
// recall replies, which a steady clock could not give.
std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An integer member within [low, high], exactly (no fractions, no exponent
// forms, nothing past 64 bits).
std::optional<std::int64_t> integer_in(const Json& body, std::string_view key, std::int64_t low, std::int64_t high) {
  const Json* value = member(body, key);
  if (value == nullptr) return std::nullopt;
  const auto number = as_int64(*value);
  // Both bounds are included: with low 0, a 0 passes and a -1 does not. A missing member and a bad
  // one both give none, so a caller for whom the member is optional has to test its presence
  // first, as recall does.
  if (!number || *number < low || *number > high) return std::nullopt;
  return number;
}

// The part of a listing shown both to its seller on posting and to anyone listing the market.
// Earnings are left out on purpose of that second use: get_listings needs no key.
Json listing_json(const Listing& listing) {
  return {{"id", listing.id},
          {"schema_id", listing.schema_id},
          {"model", listing.model},
          {"price_micros", listing.price_micros},
          {"publisher", listing.publisher}};
}

// What a handler gets to work with. It holds references and lives only while handle_request runs
// the handler, so nothing may keep it past the reply.
struct Call {
  const ApiRequest& request;
  Store& store;
  ServiceState& state;
  // Empty on routes that need no key.
  std::string account;  // the caller, for endpoints that need a key
};

// The reply to a store failure, by its kind; the details go to standard
// error for the operator, never to the client.
ApiReply store_failed(const std::string& what, const StoreError& error) {
  std::fprintf(stderr, "orvex-hub: %s: %s\n", what.c_str(), error.c_str());
  // Only a refusal by the database (409) and a fault (500) get a status of their own; the other
  // kinds leave the switch for the 503 below, whose text asks the client to try again.
  switch (error.kind) {
    case StoreError::Kind::refused:
      return message_reply(409, "the catalogue's database refused this change — check the request and send it again");
    case StoreError::Kind::fault: return message_reply(500, "the catalogue failed on this request — try again");
    case StoreError::Kind::unavailable:
    case StoreError::Kind::conflict: break;
  }
  return message_reply(503, kStoreDown);
}

// Submits a write to its group and hands back what became of it, or the
// reply to the store's failure (`what` names the write for the operator).
template <typename T>
std::expected<T, ApiReply> submitted(Call& call, GroupWrite write, const std::string& what) {
  auto written = call.state.writes.submit(call.store, std::move(write));
  if (!written) return std::unexpected(store_failed(what, written.error()));
  // The group answers with a variant that serves several kinds of write. Asking by pointer turns a
  // T that does not fit the write into a 500 reply, where std::get would throw.
  T* outcome = std::get_if<T>(&*written);
  if (outcome == nullptr)
    return std::unexpected(store_failed(what, StoreError("wrong outcome", StoreError::Kind::fault)));
  return std::move(*outcome);
}

ApiReply mint_key(Call& call) {
  // The policy is asked before the limiter, so a request refused by policy does not go through the
  // peer's allowance.
  if (!call.state.policy.open_minting)
    return message_reply(403,
                         "this catalogue hands out keys through its operator — ask them to run `orvex-hub key new`");
  // Counted by peer address, since a caller asking for its first key has no account to count by.
  if (!call.state.limiter.allow(call.request.peer))
    return message_reply(429, "too many keys minted from your address — try again in a minute");
  const std::string key = new_key();
  // The store is given only the digest. The key itself is in this reply and nowhere else, so it
  // cannot be shown again later.
  auto account = call.store.create_account(key_digest(key), std::nullopt);
  if (!account) return store_failed("minting a key", account.error());
  return ApiReply{201, {{"key", key}, {"account", *account}}};
}

ApiReply publish_schema(Call& call) {
  auto body = parse_object(call.request.body);
  if (!body) return body.error();
  const Json* document = member(*body, "schema");
  if (document == nullptr) return bad_request("schema required: the body is {\"schema\": <schema document>}");
  auto schema = validate_schema(*document);
  if (!schema) return bad_request(schema.error());
  // A valid schema can still nest too deep, so depth is a check of its own, made on the document
  // as sent because that is what gets stored.
  if (auto depth = check_schema_depth(*document); !depth) return bad_request(depth.error());
  // The client's own document is stored in compact form, not the validated schema object, which
  // only supplies the id and version.
  const auto put = submitted<SchemaPut>(
      call, SchemaWrite{schema->id, schema->version, compact(*document), call.account}, "publishing a schema");
  if (!put) return put.error();
  if (*put == SchemaPut::conflict)
    return message_reply(409, "schema " + schema_key(*schema) +
                                  " is already published with a different document — publish yours under a new "
                                  "version");
  // 201 tells the client that this request stored the schema; an outcome that is neither stored
  // nor a conflict is a plain 200, so publishing again is no error.
  return ApiReply{*put == SchemaPut::stored ? 201 : 200,
                  {{"id", schema->id}, {"version", schema->version}}};
}

// What names a record in a decision or a recall body.
struct RecordName {
  // Kept whole beside the three names, because put_decision and recall read their further members
  // from it.
  Json body;
  std::string fingerprint, model, schema_id;
};

// The checks shared by put_decision and recall, so a record is named by the same rules when it is
// stored and when it is looked up.
std::expected<RecordName, ApiReply> record_name_of(const std::string& text) {
  auto body = parse_object(text);
  if (!body) return std::unexpected(body.error());
  if (!is_fingerprint(member(*body, "fingerprint")))
    return std::unexpected(bad_request("fingerprint must be 64 lowercase hex digits"));
  const auto model = model_of(*body);
  if (!model) return std::unexpected(bad_request(kModelRule));
  const auto schema_id = schema_id_of(*body);
  if (!schema_id) return std::unexpected(bad_request(kSchemaIdRule));
  // Copied out before the body is moved on the next line: braced initialisers run left to right,
  // so reading the member there would read a body already moved from.
  std::string fingerprint = member(*body, "fingerprint")->get<std::string>();
  return RecordName{std::move(*body), std::move(fingerprint), *model, *schema_id};
}

ApiReply put_decision(Call& call) {
  auto named = record_name_of(call.request.body);
  if (!named) return named.error();
  // This pointer and the two references look into named, which therefore has to stay unmoved until
  // the function returns.
  const Json* body = &named->body;
  const std::string& model = named->model;
  const std::string& schema_id = named->schema_id;
  const auto version = integer_in(*body, "schema_version", 1, INT64_MAX);
  if (!version) return bad_request("schema_version must be an integer from 1 to 9223372036854775807");
  const Json* answers = member(*body, "answers");
  // An empty object passes; null, arrays and plain values do not.
  if (answers == nullptr || !answers->is_object()) return bad_request("answers must be a JSON object");
  if (auto depth = check_answers_depth(*answers); !depth) return bad_request(depth.error());
  const Json* confidence = member(*body, "confidence");
  // Null counts as not given: both leave the decision without a confidence.
  if (confidence != nullptr && !confidence->is_null() && !confidence->is_number())
    return bad_request("confidence must be a number or null");
  // Asked with the exact version, so a decision under version 3 is refused while only version 2 is
  // published.
  auto published = call.store.schema_published(schema_id, *version);
  if (!published) return store_failed("checking a schema", published.error());
  if (!*published) return bad_request(unknown_schema(schema_id, *version));
  Decision decision{call.account, named->fingerprint, model, schema_id, *version, compact(*answers), std::nullopt,
                    seconds_now()};
  if (confidence != nullptr && confidence->is_number()) decision.confidence = confidence->get<double>();
  // The decision is copied into the write, not moved, because the reply below still reads its
  // fingerprint.
  const auto stored = submitted<DecisionPut>(call, decision, "storing a decision");
  if (!stored) return stored.error();
  if (stored->bought) {
    // Published as the buyer's own, a bought record would be free for everyone.
    const Listing& bought = *stored->bought;
    return message_reply(409, "this decision was bought through listing " + bought.id + " of " + bought.publisher +
                                  " — a bought record cannot be published as your own");
  }
  return ApiReply{200, {{"fingerprint", decision.fingerprint}, {"stored", true}}};
}

ApiReply post_listing(Call& call) {
  auto body = parse_object(call.request.body);
  if (!body) return body.error();
  const auto model = model_of(*body);
  if (!model) return bad_request(kModelRule);
  const auto schema_id = schema_id_of(*body);
  if (!schema_id) return bad_request(kSchemaIdRule);
  // Zero is a valid price, so a listing may be free. The refusal below spells the upper limit in
  // digits and has to follow kMaxMicros.
  const auto price = integer_in(*body, "price_micros", 0, kMaxMicros);
  if (!price) return bad_request("price_micros must be a whole number of micros from 0 to 1000000000000");
  // A listing names no schema version, so the question is put without one, and the refusal names
  // the bare id.
  auto published = call.store.schema_published(*schema_id, std::nullopt);
  if (!published) return store_failed("checking a schema", published.error());
  if (!*published) return bad_request(unknown_schema(*schema_id, std::nullopt));
  const auto listing =
      submitted<Listing>(call, ListingWrite{call.account, *schema_id, *model, *price}, "storing a listing");
  if (!listing) return listing.error();
  return ApiReply{200, {{"listing", listing_json(*listing)}}};
}

ApiReply get_listings(Call& call) {
  auto all = call.store.listings();
  if (!all) return store_failed("listing", all.error());
  Json listings = Json::array();
  for (const Listing& listing : *all) {
    Json entry = listing_json(listing);
    // Added here and not in listing_json, so the reply to posting a listing carries no count.
    entry["recalls"] = listing.recalls;
    listings.push_back(std::move(entry));
  }
  return ApiReply{200, {{"listings", std::move(listings)}}};
}

// The label under which metrics count a recall. There is no default case, so compilers that warn
// about unhandled enumerators will point here when a kind is added.
std::string_view recall_result(RecallOutcome::Kind kind) {
  switch (kind) {
    case RecallOutcome::Kind::hit: return "hit";
    case RecallOutcome::Kind::miss: return "miss";
    case RecallOutcome::Kind::payment_required: return "payment_required";
    case RecallOutcome::Kind::unknown_listing: return "unknown_listing";
    case RecallOutcome::Kind::listing_mismatch: return "listing_mismatch";
    case RecallOutcome::Kind::earnings_full: return "earnings_full";
  }
  return "other";
}

// The Idempotency-Key of a request that moves money: empty when none was
// sent, else 1 to 200 bytes of printable ASCII.
std::expected<std::string, ApiReply> idempotency_key(const ApiRequest& request) {
  const std::string& key = request.idempotency_key;
  // Bytes above 0x7e fail whether char is signed or not: as negative values they are below 0x20,
  // as positive ones above 0x7e. An empty key passes, as all_of holds over nothing, and is
  // returned as the sign that none was sent.
  const bool printable = std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
  if (key.size() > kMaxIdempotencyKeyBytes || !printable)
    return std::unexpected(bad_request("Idempotency-Key must be 1 to 200 bytes of printable ASCII"));
  return key;
}

ApiReply replayed(const KeptReply& kept, std::string_view route) {
  // Keys are looked up by account alone, so a key first used for a deposit is also found by a
  // recall. Without this test the recall would be answered with the deposit's reply.
  if (kept.route != route)
    return message_reply(409, "this Idempotency-Key was already used for " + kept.route +
                                  " — send a new key with each new request");
  auto body = parse_json(kept.body);
  // The status is the one kept with the reply. Should the kept text not parse, the client still
  // gets that status, with an empty object as body.
  return ApiReply{kept.status, body ? std::move(*body) : Json::object()};
}

// The reply kept under the request's key by an earlier request, when there is one.
std::expected<std::optional<ApiReply>, ApiReply> earlier_reply(Call& call, const std::string& key,
                                                               std::string_view route) {
  // The result has three cases: an error when the store failed, an empty optional when the handler
  // should go on, and a reply when it should stop and send that. Without a key the store is not
  // asked at all.
  if (key.empty()) return std::optional<ApiReply>{};
  auto kept = call.store.kept_reply(call.account, key, seconds_now());
  if (!kept) return std::unexpected(store_failed("reading an idempotency key", kept.error()));
  if (!*kept) return std::optional<ApiReply>{};
  return std::optional<ApiReply>{replayed(**kept, route)};
}

// This text is stored with each kept reply and compared on replay, so changing it would make
// replies kept before the change look like another route's and be answered with 409.
constexpr std::string_view kRecallRoute = "POST /v1/recall";
// The longest freshness limit a recall may give: a hundred years.
constexpr std::int64_t kMostAgeSeconds = std::int64_t{100} * 366 * 86400;
constexpr std::string_view kDepositRoute = "POST /v1/wallet/deposit";

ApiReply payment_required(const RecallOutcome& outcome) {
  // The outcome must carry a listing here, as the price and the id in the reply are read from it.
  const Listing& listing = *outcome.listing;
  const std::string price = std::to_string(listing.price_micros);
  std::string message;
  switch (outcome.short_of) {
    case RecallOutcome::Short::listing:
      message = "this record costs " + price +
                " micros per recall — pass the listing id and keep enough in your wallet";
      break;
    case RecallOutcome::Short::max_price:
      message = "this record now costs " + price + " micros per recall, more than your max_price_micros — nothing "
                "was charged";
      break;
    // With a price of 500 and a balance of 120 the message asks for at least 380 more micros.
    case RecallOutcome::Short::balance:
      message = "this record costs " + price + " micros per recall and your wallet holds " +
                std::to_string(outcome.balance_micros) + " — deposit at least " +
                std::to_string(listing.price_micros - outcome.balance_micros) + " more micros";
      break;
  }
  // Price and balance are sent as numbers beside the message, so a client can act on them without
  // reading the text.
  return ApiReply{402,
                  {{"error", "payment_required"},
                   {"message", std::move(message)},
                   {"listing", {{"id", listing.id}, {"price_micros", listing.price_micros}}},
                   {"balance_micros", outcome.balance_micros}}};
}

// A hit's reply; a recall with a freshness limit also learns when the record
// was stored, so a caller can check the catalogue kept to the limit.
ApiReply hit_reply(const RecallOutcome& outcome, bool with_time) {
  // Answers are stored as compact JSON text; parsing them back makes them an object in the reply
  // and not a quoted string.
  Json record{{"answers", Json::parse(outcome.answers)},
              {"confidence", outcome.confidence ? Json(*outcome.confidence) : Json(nullptr)},
              {"source", "commons"},
              {"publisher", outcome.publisher}};
  if (with_time && outcome.created_at_seconds) {
    record["created_at"] = utc_timestamp(std::chrono::system_clock::time_point(
        std::chrono::seconds(*outcome.created_at_seconds)));
  }
  Json reply{{"hit", true}, {"record", std::move(record)}, {"charged_micros", outcome.charged_micros}};
  // Only a hit that came with a listing names one in the reply.
  if (outcome.listing)
    reply["listing"] = {{"id", outcome.listing->id}, {"price_micros", outcome.listing->price_micros}};
  return ApiReply{200, std::move(reply)};
}

ApiReply recall(Call& call) {
  auto named = record_name_of(call.request.body);
  if (!named) return named.error();
  const Json* body = &named->body;
  RecallRequest request{call.account, named->fingerprint, named->model, named->schema_id, std::nullopt};
  // A null member is treated as absent, here and for the two limits below.
  if (const Json* listing_id = member(*body, "listing_id"); listing_id != nullptr && !listing_id->is_null()) {
    if (!listing_id->is_string() || listing_id->get_ref<const std::string&>().empty() ||
        listing_id->get_ref<const std::string&>().size() > kMaxListingIdBytes)
      return bad_request("listing_id must be the id of a listing (text) — see `orvex market --json`");
    request.listing_id = listing_id->get<std::string>();
  }
  // Presence is tested before integer_in, whose empty result would not tell a missing limit from a
  // bad one; a bad one must be refused, or the recall would run with no limit on its price.
  if (const Json* limit = member(*body, "max_price_micros"); limit != nullptr && !limit->is_null()) {
    request.max_price_micros = integer_in(*body, "max_price_micros", 0, INT64_MAX);
    if (!request.max_price_micros)
      return bad_request("max_price_micros must be a whole number of micros from 0 to 9223372036854775807");
  }
  if (const Json* limit = member(*body, "max_age_seconds"); limit != nullptr && !limit->is_null()) {
    request.max_age_seconds = integer_in(*body, "max_age_seconds", 0, kMostAgeSeconds);
    if (!request.max_age_seconds)
      return bad_request("max_age_seconds must be a whole number of seconds from 0 to " +
                         std::to_string(kMostAgeSeconds));
  }
  // The moment against which the freshness limit is measured.
  request.now_seconds = seconds_now();
  const bool with_time = request.max_age_seconds.has_value();
  const auto key = idempotency_key(call.request);
  if (!key) return key.error();
  // Comes after the body checks and before the recall, so a repeated request is answered without a
  // second charge and without being counted in metrics or usage again.
  auto earlier = earlier_reply(call, *key, kRecallRoute);
  if (!earlier) return earlier.error();
  if (*earlier) return std::move(**earlier);
  // The store calls this function with the outcome to make the reply it keeps. It uses hit_reply
  // with the same with_time as the direct answer, so a replay has the same body as the first
  // reply.
  ReplyKey reply_key{*key, std::string(kRecallRoute), seconds_now(), [with_time](const RecallOutcome& outcome) {
                       const ApiReply reply = hit_reply(outcome, with_time);
                       return KeptReply{std::string(kRecallRoute), reply.status, compact(reply.body)};
                     }, {}};
  // Points at a local, which outlives the store call below. Without a key the pointer is left as
  // it was and no reply is kept.
  if (!key->empty()) request.reply_key = &reply_key;

  auto outcome = call.store.recall(request);
  if (!outcome) return store_failed("recalling", outcome.error());
  // A reply can still turn up here after the earlier look found none, for instance when the same
  // request was running at the same time. It is replayed before the counting below, as it was
  // counted by the request that made it.
  if (outcome->kept) return replayed(*outcome->kept, kRecallRoute);
  using Kind = RecallOutcome::Kind;
  // Counts every kind of outcome, also refused ones, whereas usage below counts only hits and
  // misses.
  if (call.state.metrics) call.state.metrics->count_recall(recall_result(outcome->kind), outcome->charged_micros);
  switch (outcome->kind) {
    case Kind::unknown_listing:
      // Relies on this outcome arising only for a request that named a listing, since listing_id
      // is read unchecked.
      return message_reply(404, "no listing " + *request.listing_id + " — see `orvex market --json` for the listings");
    case Kind::listing_mismatch:
      return bad_request("listing " + outcome->listing->id + " sells " + outcome->listing->schema_id +
                         " answers of model " + outcome->listing->model + ", not " + request.schema_id +
                         " of model " + request.model);
    case Kind::earnings_full:
      return message_reply(409, "this recall would take its seller's earnings (or your spending) past the largest "
                                "amount the catalogue can hold — nothing was charged");
    case Kind::miss:
      call.state.usage.count(call.account, false);
      return ApiReply{200, {{"hit", false}, {"charged_micros", 0}}};
    case Kind::payment_required:
      return payment_required(*outcome);
    case Kind::hit:
      // Skipped when the outcome says the hit is counted already; counting again would show one
      // recall as two.
      if (!outcome->usage_counted) call.state.usage.count(call.account, true);
      break;
  }
  return hit_reply(*outcome, with_time);
}

ApiReply get_usage(Call& call) {
  // Recalls are counted through this usage object, so the total is asked of it and not of the
  // store alone; the function passed in is how it reads the stored part.
  auto usage = call.state.usage.total(call.account, [&] { return call.store.usage(call.account); });
  if (!usage) return store_failed("reading usage", usage.error());
  return ApiReply{200,
                  {{"account", call.account},
                   {"recalls", usage->recalls},
                   {"hits", usage->hits},
                   {"misses", usage->misses},
                   {"charged_micros", usage->charged_micros}}};
}

ApiReply get_earnings(Call& call) {
  auto account = call.store.account(call.account);
  if (!account) return store_failed("reading earnings", account.error());
  // A second read, apart from the account's: a sale landing between the two can make the listings
  // add up to more than the account's total in this one reply.
  auto listings = call.store.listings_of(call.account);
  if (!listings) return store_failed("reading earnings", listings.error());
  Json entries = Json::array();
  for (const Listing& listing : *listings) {
    entries.push_back({{"id", listing.id},
                       {"schema_id", listing.schema_id},
                       {"model", listing.model},
                       {"recalls", listing.recalls},
                       {"earned_micros", listing.earned_micros}});
  }
  return ApiReply{200,
                  {{"account", call.account},
                   {"recalls_sold", account->recalls_sold},
                   {"earned_micros", account->earned_micros},
                   {"listings", std::move(entries)}}};
}

ApiReply get_wallet(Call& call) {
  auto account = call.store.account(call.account);
  if (!account) return store_failed("reading a wallet", account.error());
  return ApiReply{200, {{"account", call.account}, {"balance_micros", account->balance_micros}}};
}

ApiReply post_deposit(Call& call) {
  if (!call.state.policy.open_deposits)
    return message_reply(403, "wallets on this catalogue are topped up by its operator — ask them to run "
                              "`orvex-hub deposit " + call.account + " MICROS`");
  auto body = parse_object(call.request.body);
  if (!body) return body.error();
  // Starts at 1, so a deposit can neither be empty nor take money out.
  const auto micros = integer_in(*body, "micros", 1, kMaxMicros);
  if (!micros) return bad_request("micros must be a whole number of micros from 1 to 1000000000000");
  const auto key = idempotency_key(call.request);
  if (!key) return key.error();
  auto earlier = earlier_reply(call, *key, kDepositRoute);
  if (!earlier) return earlier.error();
  if (*earlier) return std::move(**earlier);
  // Builds both the direct reply and the kept one, so a replayed deposit shows the balance as it
  // was right after the first, not the present one.
  const auto reply_of = [&](std::int64_t balance) {
    return ApiReply{200, {{"account", call.account}, {"balance_micros", balance}}};
  };
  // The members go by position: the fourth, which recall fills with its own function, stays empty,
  // and the fifth makes the kept reply from the new balance. It captures by reference, so it may
  // be called only while this function runs.
  ReplyKey reply_key{*key, std::string(kDepositRoute), seconds_now(), {}, [&](std::int64_t balance) {
                       return KeptReply{std::string(kDepositRoute), 200, compact(reply_of(balance).body)};
                     }};
  // With no key sent the store gets null and keeps no reply, so sending the same deposit twice
  // credits it twice.
  auto deposited = call.store.credit(call.account, *micros, key->empty() ? nullptr : &reply_key);
  if (!deposited) return store_failed("depositing", deposited.error());
  if (deposited->kept) return replayed(*deposited->kept, kDepositRoute);
  // A deposit that succeeded but has no balance is one the wallet could not hold.
  if (!deposited->balance_micros)
    return bad_request("this deposit would take the wallet past the largest balance it can hold");
  return reply_of(*deposited->balance_micros);
}

ApiReply get_activity(Call& call) {
  auto body = activity_json(call.store, call.account);
  if (!body) return store_failed("reading activity", body.error());
  return ApiReply{200, std::move(*body)};
}

// Load balancers take a hub whose database does not answer out of service.
ApiReply health(Call& call) {
  if (auto checked = call.store.check(); !checked) return store_failed("checking the database", checked.error());
  return ApiReply{200, {{"status", "ok"}}};
}

ApiReply metrics(Call& call) {
  // Reads the metrics pointer unchecked: exists() drops this route when the pointer is null. The
  // reply is the rendered text with its own content type, and the JSON body stays empty.
  ApiReply reply{200, Json::object(), {}, call.state.metrics->render(), std::string(kMetricsContentType)};
  return reply;
}

// One endpoint. Method and path are compared exactly, letter case included, and paths hold no
// parameters.
struct Route {
  std::string_view method;
  std::string_view path;  // below kApiPrefix
  // Must be true for a handler that reads call.account, as handle_request fills it only then.
  bool needs_key;
  ApiReply (*handle)(Call&);
};

// A path may stand here more than once with different methods, as /v1/listings does; the order of
// such entries is the order of methods in the Allow header.
constexpr Route kRoutes[] = {
    {"GET", "/health", false, health},
    {"POST", "/v1/keys", false, mint_key},
    {"POST", "/v1/schemas", true, publish_schema},
    {"PUT", "/v1/decisions", true, put_decision},
    {"POST", "/v1/listings", true, post_listing},
    {"GET", "/v1/listings", false, get_listings},
    {"POST", "/v1/recall", true, recall},
    {"GET", "/v1/usage", true, get_usage},
    {"GET", "/v1/earnings", true, get_earnings},
    {"GET", "/v1/wallet", true, get_wallet},
    {"POST", "/v1/wallet/deposit", true, post_deposit},
    {"GET", "/v1/account/activity", true, get_activity},
    // Only with ORVEX_HUB_METRICS=1; without it the path is unknown, as before.
    {"GET", "/metrics", false, metrics},
};

// The path below kApiPrefix, when the request is for the API; /health and
// (with metrics on) /metrics answer at the root too, for load balancers and
// scrapers that look there.
std::optional<std::string_view> api_path(std::string_view path, bool metrics_on) {
  // The prefix must end at a slash or at the end of the path: with a prefix of "/api",
  // "/api/v1/keys" gives "/v1/keys" and "/apix" is not for the API. The bare prefix gives an empty
  // path, which no route matches. The result is a view into the caller's text and lives no longer
  // than it.
  if (path.starts_with(kApiPrefix) && (path.size() == kApiPrefix.size() || path[kApiPrefix.size()] == '/')) {
    path.remove_prefix(kApiPrefix.size());
    return path;
  }
  if (path == "/health" || (metrics_on && path == "/metrics")) return path;
  return std::nullopt;
}

// Only the metrics route depends on the state; it is known by its handler, so it can move in the
// table.
bool exists(const Route& route, const ServiceState& state) { return route.handle != metrics || state.metrics; }

// Bounds the memory held by the map of resolved keys that authenticate fills.
constexpr std::size_t kMaxKnownKeys = 100'000;

// The account of a "Bearer <key>" header, or the reply that refuses it.
std::expected<std::string, ApiReply> authenticate(const std::string& authorization, Store& store,
                                                  ServiceState& state) {
  // HTTP's scheme names are case-insensitive: "bearer" and "BEARER" too.
  constexpr std::string_view kScheme = "bearer ";
  // The strict comparison asks for at least one byte of key after the scheme, and keeps std::equal
  // from reading past a shorter header.
  const bool bearer = authorization.size() > kScheme.size() &&
                      std::equal(kScheme.begin(), kScheme.end(), authorization.begin(), [](char a, char b) {
                        // Only the header's byte is lowered, so kScheme has to stay in lower case.
                        // The cast is needed because tolower is undefined for negative values
                        // other than EOF.
                        return a == std::tolower(static_cast<unsigned char>(b));
                      });
  if (!bearer) return std::unexpected(message_reply(401, kKeyHelp));
  const std::string digest = key_digest(std::string_view(authorization).substr(kScheme.size()));
  {
    // The lock ends with this block, so a slow database holds up only the request that needs it
    // and not every caller with a known key.
    std::lock_guard lock(state.known_keys_mutex);
    if (auto found = state.known_keys.find(digest); found != state.known_keys.end()) return found->second;
  }
  auto account = store.account_for_key(digest);
  if (!account) return std::unexpected(store_failed("checking a key", account.error()));
  // An unknown key is not remembered: a wrong key takes no room in the map, and the store is asked
  // afresh each time.
  if (!*account) return std::unexpected(message_reply(401, kKeyHelp));
  std::lock_guard lock(state.known_keys_mutex);
  // At the bound the whole map is emptied, which needs no record of use; the keys dropped are
  // simply looked up in the store again.
  if (state.known_keys.size() >= kMaxKnownKeys) state.known_keys.clear();
  // Two requests may have looked up the same key at once; emplace then leaves the first entry as
  // it is.
  state.known_keys.emplace(digest, **account);
  return **account;
}

}  // namespace

std::string_view route_label(std::string_view method, std::string_view path) {
  // Built once, on the first call, and not changed after, so the returned views stay valid for the
  // rest of the program. The labels stand in the order of kRoutes, which lets the loop below share
  // one index.
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> made;
    for (const Route& route : kRoutes) made.push_back(std::string(route.method) + " " + std::string(route.path));
    return made;
  }();
  // Asked as if metrics were on, so a request for /metrics has its own label in either case.
  const auto below_prefix = api_path(path, true);
  for (std::size_t i = 0; below_prefix && i < std::size(kRoutes); ++i) {
    if (kRoutes[i].method == method && kRoutes[i].path == *below_prefix) return labels[i];
  }
  // All unmatched requests share one label, so clients cannot add labels by making up paths.
  return "other";
}

std::vector<std::pair<std::string_view, std::string_view>> route_table() {
  std::vector<std::pair<std::string_view, std::string_view>> table;
  // Lists the metrics route too, whether or not it is switched on.
  for (const Route& route : kRoutes) table.emplace_back(route.method, route.path);
  return table;
}

ApiReply message_reply(int status, std::string text) { return ApiReply{status, {{"message", std::move(text)}}}; }

ApiReply handle_request(const ApiRequest& request, Store& store, ServiceState& state) {
  const auto below_prefix = api_path(request.path, state.metrics != nullptr);
  if (!below_prefix) {
    return message_reply(404, "no endpoint " + request.path + " — the API is served under " +
                                  std::string(kApiPrefix) + "/v1/");
  }
  const std::string_view path = *below_prefix;
  // Gathers the methods of routes whose path fits but whose method does not. A DELETE on
  // /v1/listings passes POST and then GET, which leaves "POST, GET" here for the 405 below.
  std::string allowed;
  for (const Route& route : kRoutes) {
    // A route that is switched off is passed over like a wrong path, so it ends in 404 and never
    // in 405.
    if (route.path != path || !exists(route, state)) continue;
    if (route.method != request.method) {
      allowed += (allowed.empty() ? "" : ", ") + std::string(route.method);
      continue;
    }
    Call call{request, store, state, {}};
    if (route.needs_key) {
      // The key is checked only once path and method have matched, so a wrong path or method is
      // reported without one, and before the handler sees the body.
      auto account = authenticate(request.authorization, store, state);
      if (!account) return account.error();
      call.account = *account;
    }
    return route.handle(call);
  }
  // Nothing gathered means that no route has this path; otherwise the path is known and only the
  // method is wrong.
  if (allowed.empty()) return message_reply(404, "no endpoint " + request.path + " — see `orvex-hub help` for the API");
  ApiReply reply = message_reply(405, request.method + " is not allowed on " + request.path + " (use " + allowed + ")");
  reply.headers.emplace_back("Allow", allowed);
  return reply;
}

}  // namespace orvex::hub
