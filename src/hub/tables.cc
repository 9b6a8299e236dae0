#include "hub/tables.h"

namespace orvex::hub {
namespace {

// Types both databases read alike: BIGINT and DOUBLE PRECISION (integer and
// real in SQLite), TEXT, and TIMESTAMPTZ filled with CURRENT_TIMESTAMP.
constexpr const char* kAccountsAndMoney = R"sql(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  balance_micros BIGINT NOT NULL DEFAULT 0 CHECK (balance_micros >= 0),
  earned_micros BIGINT NOT NULL DEFAULT 0,
  recalls_sold BIGINT NOT NULL DEFAULT 0,
  recalls BIGINT NOT NULL DEFAULT 0,
  hits BIGINT NOT NULL DEFAULT 0,
  misses BIGINT NOT NULL DEFAULT 0,
  charged_micros BIGINT NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE api_keys (
  digest TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(id)
);
CREATE TABLE schemas (
  id TEXT NOT NULL,
  version BIGINT NOT NULL,
  document TEXT NOT NULL,
  publisher TEXT NOT NULL,
  PRIMARY KEY (id, version)
);
CREATE TABLE decisions (
  publisher TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  model TEXT NOT NULL,
  schema_id TEXT NOT NULL,
  schema_version BIGINT NOT NULL,
  answers TEXT NOT NULL,
  confidence DOUBLE PRECISION,
  PRIMARY KEY (publisher, fingerprint)
);
CREATE INDEX decisions_by_fingerprint ON decisions (fingerprint, model, schema_id);
CREATE TABLE listings (
  id TEXT PRIMARY KEY,
  publisher TEXT NOT NULL,
  schema_id TEXT NOT NULL,
  model TEXT NOT NULL,
  price_micros BIGINT NOT NULL CHECK (price_micros >= 0),
  recalls BIGINT NOT NULL DEFAULT 0,
  earned_micros BIGINT NOT NULL DEFAULT 0,
  UNIQUE (publisher, schema_id, model)
);
CREATE TABLE deposits (
  id @SERIAL@,
  account TEXT NOT NULL,
  micros BIGINT NOT NULL CHECK (micros > 0),
  at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE charges (
  id @SERIAL@,
  caller TEXT NOT NULL,
  publisher TEXT NOT NULL,
  listing_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  micros BIGINT NOT NULL CHECK (micros > 0),
  at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Replies kept under Idempotency-Keys, and the charges found by their buyer
// (a bought record may not be published as the buyer's own).
constexpr const char* kKeptRepliesAndPurchases = R"sql(
CREATE TABLE kept_replies (
  account TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  route TEXT NOT NULL,
  status BIGINT NOT NULL,
  body TEXT NOT NULL,
  at_seconds BIGINT NOT NULL,
  PRIMARY KEY (account, idempotency_key)
);
CREATE INDEX charges_by_caller ON charges (caller, fingerprint);
)sql";

// When each key was minted, written by the store with the key. Keys minted
// before this column existed keep NULL: their time was never recorded, and
// the account's creation time would be true only of its first key (a named
// account may have been given more later), so none is made up for them.
constexpr const char* kKeyTimes = R"sql(
ALTER TABLE api_keys ADD COLUMN created_at TIMESTAMPTZ;
)sql";

// When the catalogue stored each record, for a recall with a freshness
// limit; records from before carry none and count as too old under any limit.
constexpr const char* kDecisionTimes = "ALTER TABLE decisions ADD COLUMN created_at_seconds BIGINT;";

}  // namespace

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> all{
      {1, kAccountsAndMoney}, {2, kKeptRepliesAndPurchases}, {3, kKeyTimes}, {4, kDecisionTimes}};
  return all;
}

}  // namespace orvex::hub
