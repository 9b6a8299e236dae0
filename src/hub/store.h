// The catalogue's store: accounts and their keys, schemas, decisions,
// listings and the money that moves between wallets. One implementation
// (hub/catalogue_store.cc) over two database drivers (SQLite for one machine,
// PostgreSQL for a fleet); each Store object is one connection, used by one
// thread at a time. Every operation is one transaction: it happens whole or
// not at all.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvex::hub {

// A failure of the database, by what the client can do about it: try again
// (unreachable, busy, full disk: 503), change the request (a change the
// database's rules refuse: 409), or nothing (a fault, such as a corrupt file:
// 500). The text is for the operator's log, never for a client.
struct StoreError {
  enum class Kind {
    unavailable,
    refused,
    fault,
    // A lost lock race (deadlock, serialization): the transaction was rolled
    // back whole and runs again at once; a client sees it as unavailable.
    conflict,
  };
  StoreError(std::string text_, Kind kind_ = Kind::unavailable) : text(std::move(text_)), kind(kind_) {}
  StoreError(const char* text_, Kind kind_ = Kind::unavailable) : text(text_), kind(kind_) {}
  const char* c_str() const { return text.c_str(); }
  std::string text;
  Kind kind;
};
template <typename T>
using StoreResult = std::expected<T, StoreError>;

struct Listing {
  std::string id;
  std::string schema_id;
  std::string model;
  std::string publisher;
  std::int64_t price_micros = 0;
  std::int64_t recalls = 0;        // recalls sold through this listing
  std::int64_t earned_micros = 0;  // what they earned its publisher
};

struct Decision {
  std::string publisher;
  std::string fingerprint;
  std::string model;
  std::string schema_id;
  std::int64_t schema_version = 1;
  std::string answers;  // compact JSON object
  std::optional<double> confidence;
  std::int64_t created_at_seconds = 0;  // when the catalogue stored it, seconds since the epoch
};

enum class SchemaPut { stored, unchanged, conflict };

struct Usage {
  std::int64_t recalls = 0, hits = 0, misses = 0, charged_micros = 0;
};

struct AccountSummary {
  std::string id;
  std::int64_t balance_micros = 0;
  std::int64_t earned_micros = 0;
  std::int64_t recalls_sold = 0;
};

// The sums the money rules hold between: deposits = balances + charges and
// charges = earnings, with no balance below zero.
struct MoneyTotals {
  std::int64_t deposits = 0, balances = 0, charges = 0, earnings = 0, charge_rows = 0;
  std::int64_t lowest_balance = 0;
  bool balanced() const { return deposits == balances + charges && charges == earnings && lowest_balance >= 0; }
};

// What a request sent with an Idempotency-Key was answered, kept with the key
// by the transaction that moved its money, so that the same key from the same
// account gets this reply again (for a day) and moves nothing again.
struct KeptReply {
  std::string route;  // "POST /v1/recall"
  int status = 200;
  std::string body;   // compact JSON
};
inline constexpr std::int64_t kKeptReplySeconds = 86'400;

struct RecallOutcome;
struct ReplyKey {
  std::string key;
  std::string route;
  std::int64_t now = 0;  // seconds since the epoch
  // The reply to keep, made from what the transaction did.
  std::function<KeptReply(const RecallOutcome&)> recall_reply;
  std::function<KeptReply(std::int64_t balance_micros)> deposit_reply;
};

struct RecallRequest {
  std::string caller;
  std::string fingerprint;
  std::string model;
  std::string schema_id;
  std::optional<std::string> listing_id;
  // The most the caller agreed to pay; a higher price is not charged.
  std::optional<std::int64_t> max_price_micros;
  const ReplyKey* reply_key = nullptr;
  // The oldest record the caller accepts, in seconds of age at `now_seconds`
  // (either way, for a clock that went back); an older one, or one stored
  // without a time, is not a candidate, so it is neither charged nor a hit.
  std::optional<std::int64_t> max_age_seconds;
  std::int64_t now_seconds = 0;
};

struct RecallOutcome {
  // earnings_full: the charge would take the seller's earnings (or the
  // caller's spending) past the largest 64-bit amount, so nothing moves.
  enum class Kind { miss, hit, payment_required, unknown_listing, listing_mismatch, earnings_full };
  // Why a payment is required: no listing named, a price above the caller's
  // limit, or a wallet holding less than the price.
  enum class Short { listing, max_price, balance };
  Kind kind = Kind::miss;
  Short short_of = Short::listing;
  std::string answers;  // compact JSON, for a hit
  std::optional<double> confidence;
  std::string publisher;
  std::optional<std::int64_t> created_at_seconds;  // for a hit, when its record was stored
  std::int64_t charged_micros = 0;
  std::optional<Listing> listing;      // the listing that priced the record, if any
  std::int64_t balance_micros = 0;     // the caller's, for payment_required
  // A paid hit is counted in the caller's usage by the same transaction that
  // charges it; free hits and misses are left to the caller (add_usage).
  bool usage_counted = false;
  // The reply kept under the request's key by an earlier request: nothing was done.
  std::optional<KeptReply> kept;
};

// What the catalogue's page shows of an account beside its wallet, usage
// and earnings: when it was made with its first key, its keys (when each was
// made, under a short label: never a key, never a whole digest), and its
// money by day.
struct MoneyDay {
  std::string day;  // UTC, as 2027-01-02
  std::int64_t charged_micros = 0, earned_micros = 0;
};
// The first hex digits of a key's SHA-256 digest: enough to tell an
// account's keys apart, far too few to look a key up by.
inline constexpr std::size_t kKeyLabelDigits = 8;
struct KeyMade {
  std::string label;
  std::optional<std::string> created_at;  // UTC, as created_at below; none for keys older than key times
};
struct AccountActivity {
  std::string created_at;  // UTC, as 2027-01-02T13:04:05Z; empty for an unknown account
  std::int64_t keys = 0;
  std::vector<KeyMade> api_keys;  // keys without a time first, then oldest first
  std::vector<MoneyDay> days;  // days with a charge or an earning, oldest first
};

struct DepositOutcome {
  // None when the account does not exist or the balance would pass the
  // largest 64-bit amount.
  std::optional<std::int64_t> balance_micros;
  std::optional<KeptReply> kept;  // as for a recall
};

// The writes that may share a transaction with others that arrived at the
// same time (never money): a schema, a decision, a listing.
struct SchemaWrite {
  std::string id;
  std::int64_t version = 1;
  std::string document;  // compact JSON
  std::string publisher;
};
struct ListingWrite {
  std::string publisher, schema_id, model;
  std::int64_t price_micros = 0;
};
using GroupWrite = std::variant<SchemaWrite, Decision, ListingWrite>;
// What became of each: as put_schema, put_decision and put_listing answer.
struct DecisionPut {
  std::optional<Listing> bought;
};
using WriteOutcome = std::variant<SchemaPut, DecisionPut, Listing>;

// Largest price and single deposit, in micros (one million dollars).
inline constexpr std::int64_t kMaxMicros = 1'000'000'000'000;

class Store {
 public:
  virtual ~Store() = default;

  // "sqlite /path/hub.db" or "postgresql user@host:port/db": never a password.
  virtual std::string description() const = 0;
  // Whether the database answers a read of its tables.
  virtual StoreResult<void> check() = 0;

  // A new account with a generated id (or `name` when given and free; an
  // existing `name` gets the key added) holding the key's digest.
  virtual StoreResult<std::string> create_account(const std::string& key_digest,
                                                  const std::optional<std::string>& name) = 0;
  virtual StoreResult<std::optional<std::string>> account_for_key(const std::string& key_digest) = 0;

  // Keeps a schema document (compact JSON) per id and version; the same text
  // again is `unchanged`, another text is a `conflict` and changes nothing.
  virtual StoreResult<SchemaPut> put_schema(const std::string& id, std::int64_t version, const std::string& document,
                                            const std::string& publisher) = 0;
  // Whether the id is published at that version (any version when none is given).
  virtual StoreResult<bool> schema_published(const std::string& id, std::optional<std::int64_t> version) = 0;

  // One record per publisher and fingerprint: a re-push replaces it. A record
  // the publisher bought (a charge for the fingerprint through a listing of
  // the same schema id and model) is not stored: the listing is returned.
  virtual StoreResult<std::optional<Listing>> put_decision(const Decision& decision) = 0;

  // One listing per publisher, schema id and model: posting again changes the
  // price and keeps the id.
  virtual StoreResult<Listing> put_listing(const std::string& publisher, const std::string& schema_id,
                                           const std::string& model, std::int64_t price_micros) = 0;
  // The writes in one transaction, in order (one commit, one sync); when any
  // fails, none is kept and the error is returned.
  virtual StoreResult<std::vector<WriteOutcome>> write_group(const std::vector<GroupWrite>& writes) = 0;

  // Every listing, most recalled first, then by id.
  virtual StoreResult<std::vector<Listing>> listings() = 0;
  virtual StoreResult<std::vector<Listing>> listings_of(const std::string& publisher) = 0;

  // Looks the record up and, when it is sold to the caller, moves its price
  // from the caller's wallet to the publisher's earnings and counts the paid
  // hit in the caller's usage, in one transaction. A free hit or a miss only
  // reads.
  virtual StoreResult<RecallOutcome> recall(const RecallRequest& request) = 0;
  // Adds counts of free hits and misses to the accounts' usage, in one transaction.
  virtual StoreResult<void> add_usage(const std::map<std::string, Usage>& deltas) = 0;

  virtual StoreResult<Usage> usage(const std::string& account) = 0;
  virtual StoreResult<AccountSummary> account(const std::string& account) = 0;
  // Credits a wallet; nothing when the account does not exist or the balance
  // would pass the largest 64-bit amount.
  // With a reply key, the reply is kept with the deposit (or one kept under
  // the key is returned and nothing is credited).
  virtual StoreResult<DepositOutcome> credit(const std::string& account, std::int64_t micros,
                                             const ReplyKey* reply_key) = 0;
  StoreResult<std::optional<std::int64_t>> deposit(const std::string& account, std::int64_t micros) {
    auto credited = credit(account, micros, nullptr);
    if (!credited) return std::unexpected(credited.error());
    return credited->balance_micros;
  }
  // The reply kept under an account's key within the last day, if any.
  virtual StoreResult<std::optional<KeptReply>> kept_reply(const std::string& account, const std::string& key,
                                                           std::int64_t now) = 0;
  virtual StoreResult<std::vector<AccountSummary>> accounts() = 0;
  virtual StoreResult<MoneyTotals> money_totals() = 0;
  // Reads only.
  virtual StoreResult<AccountActivity> activity(const std::string& account) = 0;
};

// Whether opening may make a new SQLite file: a server may; an operator
// command on a mistyped path must not leave an empty database behind.
enum class StoreCreation { allowed, existing_only };

// Opens one connection for "sqlite:PATH" or a "postgresql://" (or
// "postgres://") URL, creating or migrating the tables. The error names what
// went wrong, without any password.
std::expected<std::unique_ptr<Store>, std::string> open_store(const std::string& url,
                                                              StoreCreation creation = StoreCreation::allowed);

// The record a recall picks among the ones stored for a fingerprint, model and
// schema id (the same rule for every store).
struct RecallCandidate {
  std::string publisher;
  std::string answers;
  std::optional<double> confidence;
  std::optional<Listing> listing;  // the publisher's listing for the schema id and model
  std::optional<std::int64_t> created_at_seconds;
};
struct RecallChoice {
  enum class Kind { miss, free_hit, priced } kind = Kind::miss;
  std::size_t index = 0;  // into the candidates
};
// With a listing id the candidates hold only its publisher's record. The
// caller's own record and records without a priced listing are free; else the
// cheapest priced one applies.
RecallChoice choose_record(const std::string& caller, const std::vector<RecallCandidate>& candidates);

// Why a record priced at `price` is not sold to the caller holding `balance`,
// or nothing when it is: the listing must be named, the price within the
// caller's limit, and the wallet must hold the price.
std::optional<RecallOutcome::Short> payment_refusal(const RecallRequest& request, std::int64_t price,
                                                    std::int64_t balance);
// Whether adding `amount` to each of the sums stays within 64 bits.
bool sums_hold(std::int64_t amount, std::initializer_list<std::int64_t> sums);

// Short readable random ids: "acct-" or "lst-" followed by 10 lowercase letters and digits.
std::string random_id(const std::string& prefix);

}  // namespace orvex::hub
