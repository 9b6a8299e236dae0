#include "hub/postgres_store.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <variant>
#include <vector>

namespace orvex::hub {
namespace {

constexpr int kSchemaVersion = 1;
// Any fixed number: the advisory lock that lets one process at a time create the tables.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7310460221)";
constexpr int kMaxAttempts = 20;

constexpr const char* kTablesV1 = R"sql(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  balance_micros BIGINT NOT NULL DEFAULT 0 CHECK (balance_micros >= 0),
  earned_micros BIGINT NOT NULL DEFAULT 0,
  recalls_sold BIGINT NOT NULL DEFAULT 0,
  recalls BIGINT NOT NULL DEFAULT 0,
  hits BIGINT NOT NULL DEFAULT 0,
  misses BIGINT NOT NULL DEFAULT 0,
  charged_micros BIGINT NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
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
  id BIGSERIAL PRIMARY KEY,
  account TEXT NOT NULL,
  micros BIGINT NOT NULL CHECK (micros > 0),
  at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE TABLE charges (
  id BIGSERIAL PRIMARY KEY,
  caller TEXT NOT NULL,
  publisher TEXT NOT NULL,
  listing_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  micros BIGINT NOT NULL CHECK (micros > 0),
  at TIMESTAMPTZ NOT NULL DEFAULT now()
);
)sql";

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Row = std::vector<std::optional<std::string>>;

// A failed statement; `retry` when the transaction lost a lock race and may
// simply run again (serialization failure, deadlock).
struct Failure {
  std::string text;
  bool retry = false;
};
template <typename T>
using Attempt = std::expected<T, Failure>;

std::string param_text(const Value& value) {
  if (const auto* t = std::get_if<std::string>(&value)) return *t;
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::get<double>(value)).ptr;
  return std::string(buffer, end);
}

std::string text(const std::optional<std::string>& cell) { return cell.value_or(""); }
std::int64_t integer(const std::optional<std::string>& cell) {
  std::int64_t value = 0;
  if (cell) std::from_chars(cell->data(), cell->data() + cell->size(), value);
  return value;
}
std::optional<double> real(const std::optional<std::string>& cell) {
  if (!cell) return std::nullopt;
  return std::strtod(cell->c_str(), nullptr);
}
Value optional(const std::optional<double>& value) { return value ? Value{*value} : Value{nullptr}; }

Listing listing_of(const Row& row) {
  return Listing{text(row[0]), text(row[1]), text(row[2]), text(row[3]),
                 integer(row[4]), integer(row[5]), integer(row[6])};
}
AccountSummary summary_of(const Row& row) {
  return AccountSummary{text(row[0]), integer(row[1]), integer(row[2]), integer(row[3])};
}

constexpr const char* kListingColumns =
    "SELECT id, schema_id, model, publisher, price_micros, recalls, earned_micros FROM listings";
constexpr const char* kAccountColumns = "SELECT id, balance_micros, earned_micros, recalls_sold FROM accounts";

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(PGconn* connection) : connection_(connection) {}
  ~PostgresStore() override { PQfinish(connection_); }

  std::expected<void, std::string> migrate() {
    auto migrated = transaction<bool>([&]() -> Attempt<bool> {
      if (auto locked = query(kMigrationLock, {}); !locked) return std::unexpected(locked.error());
      if (auto made = query("CREATE TABLE IF NOT EXISTS hub_schema_version (version INTEGER NOT NULL)", {}); !made)
        return std::unexpected(made.error());
      auto rows = query("SELECT COALESCE(MAX(version), 0) FROM hub_schema_version", {});
      if (!rows) return std::unexpected(rows.error());
      const std::int64_t version = integer((*rows)[0][0]);
      if (version > kSchemaVersion)
        return std::unexpected(Failure{"the database was made by a newer orvex-hub (tables version " +
                                       std::to_string(version) + ")"});
      if (version < 1) {
        if (auto made = command(kTablesV1); !made) return std::unexpected(made.error());
        if (auto done = query("INSERT INTO hub_schema_version (version) VALUES (1)", {}); !done)
          return std::unexpected(done.error());
      }
      return true;
    });
    if (!migrated) return std::unexpected(migrated.error());
    return {};
  }

  std::string description() const override {
    const char* user = PQuser(connection_);
    const char* host = PQhost(connection_);
    const char* port = PQport(connection_);
    const char* db = PQdb(connection_);
    return std::string("postgresql ") + (user ? user : "") + "@" + (host ? host : "") + ":" + (port ? port : "") +
           "/" + (db ? db : "");
  }

  StoreResult<std::string> create_account(const std::string& key_digest,
                                          const std::optional<std::string>& name) override {
    return transaction<std::string>([&]() -> Attempt<std::string> {
      std::string id;
      for (int attempt = 0;; ++attempt) {
        id = name ? *name : random_id("acct-");
        auto rows = query("INSERT INTO accounts (id) VALUES ($1) ON CONFLICT (id) DO NOTHING RETURNING id", {id});
        if (!rows) return std::unexpected(rows.error());
        if (!rows->empty() || name) break;
        if (attempt > 10) return std::unexpected(Failure{"no free account id"});
      }
      if (auto done = query("INSERT INTO api_keys (digest, account) VALUES ($1, $2)", {key_digest, id}); !done)
        return std::unexpected(done.error());
      return id;
    });
  }

  StoreResult<std::optional<std::string>> account_for_key(const std::string& key_digest) override {
    return transaction<std::optional<std::string>>([&]() -> Attempt<std::optional<std::string>> {
      auto rows = query("SELECT account FROM api_keys WHERE digest = $1", {key_digest});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) return std::optional<std::string>{};
      return std::optional<std::string>{text((*rows)[0][0])};
    }, false);
  }

  StoreResult<SchemaPut> put_schema(const std::string& id, std::int64_t version, const std::string& document,
                                    const std::string& publisher) override {
    return transaction<SchemaPut>([&]() -> Attempt<SchemaPut> {
      auto inserted = query(
          "INSERT INTO schemas (id, version, document, publisher) VALUES ($1, $2, $3, $4) "
          "ON CONFLICT (id, version) DO NOTHING RETURNING 1",
          {id, version, document, publisher});
      if (!inserted) return std::unexpected(inserted.error());
      if (!inserted->empty()) return SchemaPut::stored;
      auto rows = query("SELECT document FROM schemas WHERE id = $1 AND version = $2", {id, version});
      if (!rows) return std::unexpected(rows.error());
      return !rows->empty() && text((*rows)[0][0]) == document ? SchemaPut::unchanged : SchemaPut::conflict;
    });
  }

  StoreResult<bool> schema_published(const std::string& id, std::optional<std::int64_t> version) override {
    return transaction<bool>([&]() -> Attempt<bool> {
      auto rows = version ? query("SELECT 1 FROM schemas WHERE id = $1 AND version = $2", {id, *version})
                          : query("SELECT 1 FROM schemas WHERE id = $1 LIMIT 1", {id});
      if (!rows) return std::unexpected(rows.error());
      return !rows->empty();
    }, false);
  }

  StoreResult<void> put_decision(const Decision& d) override {
    auto done = transaction<bool>([&]() -> Attempt<bool> {
      auto rows = query(
          "INSERT INTO decisions (publisher, fingerprint, model, schema_id, schema_version, answers, confidence) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (publisher, fingerprint) DO UPDATE SET "
          "model = EXCLUDED.model, schema_id = EXCLUDED.schema_id, schema_version = EXCLUDED.schema_version, "
          "answers = EXCLUDED.answers, confidence = EXCLUDED.confidence",
          {d.publisher, d.fingerprint, d.model, d.schema_id, d.schema_version, d.answers, optional(d.confidence)});
      if (!rows) return std::unexpected(rows.error());
      return true;
    }, false);
    if (!done) return std::unexpected(done.error());
    return {};
  }

  StoreResult<Listing> put_listing(const std::string& publisher, const std::string& schema_id,
                                   const std::string& model, std::int64_t price_micros) override {
    return transaction<Listing>([&]() -> Attempt<Listing> {
      auto rows = query(
          "INSERT INTO listings (id, publisher, schema_id, model, price_micros) VALUES ($1, $2, $3, $4, $5) "
          "ON CONFLICT (publisher, schema_id, model) DO UPDATE SET price_micros = EXCLUDED.price_micros "
          "RETURNING id, schema_id, model, publisher, price_micros, recalls, earned_micros",
          {random_id("lst-"), publisher, schema_id, model, price_micros});
      if (!rows) return std::unexpected(rows.error());
      return listing_of((*rows)[0]);
    });
  }

  StoreResult<std::vector<Listing>> listings() override {
    return listings_where(std::string(kListingColumns) + " ORDER BY recalls DESC, id", {});
  }
  StoreResult<std::vector<Listing>> listings_of(const std::string& publisher) override {
    return listings_where(std::string(kListingColumns) + " WHERE publisher = $1 ORDER BY id", {publisher});
  }

  StoreResult<RecallOutcome> recall(const RecallRequest& request) override {
    // Most recalls are free hits or misses: plain reads, no locks. Only a
    // charge runs in a transaction.
    auto looked = transaction<std::optional<RecallOutcome>>([&]() { return recall_steps(request, false); }, false);
    if (!looked) return std::unexpected(looked.error());
    if (*looked) return std::move(**looked);
    auto charged = transaction<std::optional<RecallOutcome>>([&]() { return recall_steps(request, true); });
    if (!charged) return std::unexpected(charged.error());
    return std::move(**charged);
  }

  StoreResult<void> add_usage(const std::map<std::string, Usage>& deltas) override {
    auto done = transaction<bool>([&]() -> Attempt<bool> {
      for (const auto& [account, delta] : deltas) {
        auto updated = query(
            "UPDATE accounts SET recalls = recalls + $1, hits = hits + $2, misses = misses + $3 WHERE id = $4",
            {delta.recalls, delta.hits, delta.misses, account});
        if (!updated) return std::unexpected(updated.error());
      }
      return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
  }

  StoreResult<Usage> usage(const std::string& account) override {
    return transaction<Usage>([&]() -> Attempt<Usage> {
      auto rows = query("SELECT recalls, hits, misses, charged_micros FROM accounts WHERE id = $1", {account});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) return Usage{};
      const auto& row = (*rows)[0];
      return Usage{integer(row[0]), integer(row[1]), integer(row[2]), integer(row[3])};
    }, false);
  }

  StoreResult<AccountSummary> account(const std::string& account) override {
    return transaction<AccountSummary>([&]() -> Attempt<AccountSummary> {
      auto rows = query(std::string(kAccountColumns) + " WHERE id = $1", {account});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) return AccountSummary{account};
      return summary_of((*rows)[0]);
    }, false);
  }

  StoreResult<AccountActivity> activity(const std::string& account) override {
    return transaction<AccountActivity>([&]() -> Attempt<AccountActivity> {
      AccountActivity activity;
      auto made = query("SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
                        "(SELECT COUNT(*) FROM api_keys WHERE account = $1) FROM accounts WHERE id = $1", {account});
      if (!made) return std::unexpected(made.error());
      if (made->empty()) return activity;
      activity.created_at = text((*made)[0][0]);
      activity.keys = integer((*made)[0][1]);
      auto days = query("SELECT day, SUM(charged), SUM(earned) FROM (SELECT to_char(at AT TIME ZONE 'UTC', "
                        "'YYYY-MM-DD') AS day, micros AS charged, 0 AS earned FROM charges WHERE caller = $1 UNION ALL "
                        "SELECT to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD'), 0, micros FROM charges WHERE publisher = "
                        "$1) AS money GROUP BY day ORDER BY day", {account});
      if (!days) return std::unexpected(days.error());
      for (const auto& row : *days) activity.days.push_back(MoneyDay{text(row[0]), integer(row[1]), integer(row[2])});
      return activity;
    }, false);
  }

  StoreResult<std::optional<std::int64_t>> deposit(const std::string& account, std::int64_t micros) override {
    return transaction<std::optional<std::int64_t>>([&]() -> Attempt<std::optional<std::int64_t>> {
      auto rows = query(
          "UPDATE accounts SET balance_micros = balance_micros + $1 WHERE id = $2 AND balance_micros <= $3 "
          "RETURNING balance_micros",
          {micros, account, INT64_MAX - micros});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) return std::optional<std::int64_t>{};
      if (auto done = query("INSERT INTO deposits (account, micros) VALUES ($1, $2)", {account, micros}); !done)
        return std::unexpected(done.error());
      return std::optional<std::int64_t>{integer((*rows)[0][0])};
    });
  }

  StoreResult<std::vector<AccountSummary>> accounts() override {
    return transaction<std::vector<AccountSummary>>([&]() -> Attempt<std::vector<AccountSummary>> {
      auto rows = query(std::string(kAccountColumns) + " ORDER BY id", {});
      if (!rows) return std::unexpected(rows.error());
      std::vector<AccountSummary> all;
      for (const auto& row : *rows) all.push_back(summary_of(row));
      return all;
    }, false);
  }

  StoreResult<MoneyTotals> money_totals() override {
    // One statement sees one snapshot, so the sums are taken at one moment.
    return transaction<MoneyTotals>([&]() -> Attempt<MoneyTotals> {
      auto rows = query(
          "SELECT (SELECT COALESCE(SUM(micros), 0) FROM deposits), "
          "(SELECT COALESCE(SUM(balance_micros), 0) FROM accounts), "
          "(SELECT COALESCE(SUM(micros), 0) FROM charges), (SELECT COALESCE(SUM(earned_micros), 0) FROM accounts), "
          "(SELECT COUNT(*) FROM charges), (SELECT COALESCE(MIN(balance_micros), 0) FROM accounts)",
          {});
      if (!rows) return std::unexpected(rows.error());
      const auto& row = (*rows)[0];
      return MoneyTotals{integer(row[0]), integer(row[1]), integer(row[2]),
                         integer(row[3]), integer(row[4]), integer(row[5])};
    }, false);
  }

 private:
  StoreResult<std::vector<Listing>> listings_where(const std::string& sql, const std::vector<Value>& values) {
    return transaction<std::vector<Listing>>([&]() -> Attempt<std::vector<Listing>> {
      auto rows = query(sql, values);
      if (!rows) return std::unexpected(rows.error());
      std::vector<Listing> all;
      for (const auto& row : *rows) all.push_back(listing_of(row));
      return all;
    }, false);
  }

  // With `charging` false only reads, and answers nothing (nullopt) when the
  // recall must be charged: then it runs again inside a transaction that
  // locks the wallets.
  Attempt<std::optional<RecallOutcome>> recall_steps(const RecallRequest& request, bool charging) {
    RecallOutcome outcome;
    std::vector<RecallCandidate> candidates;
    if (request.listing_id) {
      auto rows = query(std::string(kListingColumns) + " WHERE id = $1", {*request.listing_id});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) return std::optional<RecallOutcome>{RecallOutcome{RecallOutcome::Kind::unknown_listing}};
      Listing listing = listing_of((*rows)[0]);
      if (listing.schema_id != request.schema_id || listing.model != request.model) {
        outcome.kind = RecallOutcome::Kind::listing_mismatch;
        outcome.listing = listing;
        return outcome;
      }
      auto records = query(
          "SELECT answers, confidence FROM decisions WHERE publisher = $1 AND fingerprint = $2 AND model = $3 "
          "AND schema_id = $4",
          {listing.publisher, request.fingerprint, request.model, request.schema_id});
      if (!records) return std::unexpected(records.error());
      for (const auto& row : *records) candidates.push_back({listing.publisher, text(row[0]), real(row[1]), listing});
    } else {
      auto records = query(
          "SELECT d.publisher, d.answers, d.confidence, l.id, l.price_micros, l.recalls, l.earned_micros "
          "FROM decisions d LEFT JOIN listings l ON l.publisher = d.publisher AND l.schema_id = d.schema_id "
          "AND l.model = d.model WHERE d.fingerprint = $1 AND d.model = $2 AND d.schema_id = $3 "
          "ORDER BY d.publisher",
          {request.fingerprint, request.model, request.schema_id});
      if (!records) return std::unexpected(records.error());
      for (const auto& row : *records) {
        RecallCandidate candidate{text(row[0]), text(row[1]), real(row[2]), std::nullopt};
        if (row[3]) {
          candidate.listing = Listing{text(row[3]), request.schema_id, request.model, text(row[0]),
                                      integer(row[4]), integer(row[5]), integer(row[6])};
        }
        candidates.push_back(std::move(candidate));
      }
    }

    const RecallChoice choice = choose_record(request.caller, candidates);
    if (choice.kind == RecallChoice::Kind::miss) return outcome;
    const RecallCandidate& chosen = candidates[choice.index];
    outcome.answers = chosen.answers;
    outcome.confidence = chosen.confidence;
    outcome.publisher = chosen.publisher;
    outcome.listing = chosen.listing;
    std::int64_t price = 0;
    if (choice.kind == RecallChoice::Kind::priced && request.listing_id && !charging)
      return std::optional<RecallOutcome>{};
    if (choice.kind == RecallChoice::Kind::priced && !request.listing_id) {
      auto balance = query("SELECT balance_micros FROM accounts WHERE id = $1", {request.caller});
      if (!balance) return std::unexpected(balance.error());
      outcome.kind = RecallOutcome::Kind::payment_required;
      outcome.balance_micros = balance->empty() ? 0 : integer((*balance)[0][0]);
      return outcome;
    }
    if (choice.kind == RecallChoice::Kind::priced) {
      Listing listing = *chosen.listing;
      // Both wallets are locked in id order, so two buyers who sell to each
      // other never wait on each other; then the listing, whose price is read
      // again under its lock.
      auto locked = query("SELECT id, balance_micros FROM accounts WHERE id IN ($1, $2) ORDER BY id FOR UPDATE",
                          {request.caller, listing.publisher});
      if (!locked) return std::unexpected(locked.error());
      std::int64_t balance = 0;
      for (const auto& row : *locked) {
        if (text(row[0]) == request.caller) balance = integer(row[1]);
      }
      auto priced = query("SELECT price_micros FROM listings WHERE id = $1 FOR UPDATE", {listing.id});
      if (!priced) return std::unexpected(priced.error());
      if (!priced->empty()) listing.price_micros = integer((*priced)[0][0]);
      outcome.listing = listing;
      price = listing.price_micros;
      if (price > 0) {
        if (!request.listing_id || balance < price) {
          outcome.kind = RecallOutcome::Kind::payment_required;
          outcome.balance_micros = balance;
          return outcome;
        }
        for (auto& [sql, values] : std::vector<std::pair<const char*, std::vector<Value>>>{
                 {"UPDATE accounts SET balance_micros = balance_micros - $1 WHERE id = $2", {price, request.caller}},
                 {"UPDATE accounts SET earned_micros = earned_micros + $1, recalls_sold = recalls_sold + 1 "
                  "WHERE id = $2",
                  {price, listing.publisher}},
                 {"UPDATE listings SET recalls = recalls + 1, earned_micros = earned_micros + $1 WHERE id = $2",
                  {price, listing.id}},
                 {"INSERT INTO charges (caller, publisher, listing_id, fingerprint, micros) "
                  "VALUES ($1, $2, $3, $4, $5)",
                  {request.caller, listing.publisher, listing.id, request.fingerprint, price}}}) {
          if (auto done = query(sql, values); !done) return std::unexpected(done.error());
        }
      }
    }
    if (price > 0) {
      auto counted = query(
          "UPDATE accounts SET recalls = recalls + 1, hits = hits + 1, charged_micros = charged_micros + $1 "
          "WHERE id = $2",
          {price, request.caller});
      if (!counted) return std::unexpected(counted.error());
      outcome.usage_counted = true;
    }
    outcome.kind = RecallOutcome::Kind::hit;
    outcome.charged_micros = price;
    return outcome;
  }

  // Runs `work` between BEGIN and COMMIT (or alone, for single statements),
  // again from the start when it lost a lock race; reconnects a connection
  // the server dropped.
  template <typename T, typename Work>
  StoreResult<T> transaction(Work&& work, bool wrapped = true) {
    std::string last_error;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      if (PQstatus(connection_) != CONNECTION_OK) {
        PQreset(connection_);
        prepared_.clear();  // a new session knows none of them
      }
      if (PQstatus(connection_) != CONNECTION_OK) return std::unexpected("postgresql: " + connection_error());
      if (wrapped) {
        if (auto begun = command("BEGIN"); !begun) return std::unexpected(begun.error().text);
      }
      Attempt<T> result = work();
      if (result && wrapped) {
        auto committed = command("COMMIT");
        if (committed) return std::move(*result);
        result = std::unexpected(committed.error());
      }
      if (result) return std::move(*result);
      if (wrapped) command("ROLLBACK");
      last_error = result.error().text;
      if (!result.error().retry) break;
    }
    return std::unexpected(last_error);
  }

  std::string connection_error() const {
    std::string text = PQerrorMessage(connection_);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  Attempt<void> command(const char* sql) {
    PGresult* result = PQexec(connection_, sql);
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      Failure failure = failure_of(result);
      PQclear(result);
      return std::unexpected(failure);
    }
    PQclear(result);
    return {};
  }

  Failure failure_of(PGresult* result) const {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string code = state ? state : "";
    return Failure{"postgresql: " + connection_error(), code == "40001" || code == "40P01"};
  }

  Attempt<std::vector<Row>> query(const std::string& sql, const std::vector<Value>& values) {
    std::vector<std::string> texts;
    std::vector<const char*> params;
    texts.reserve(values.size());
    for (const auto& value : values) texts.push_back(param_text(value));
    for (std::size_t i = 0; i < values.size(); ++i) {
      params.push_back(std::holds_alternative<std::nullptr_t>(values[i]) ? nullptr : texts[i].c_str());
    }
    auto name = prepared_name(sql);
    if (!name) return std::unexpected(name.error());
    PGresult* result = PQexecPrepared(connection_, name->c_str(), static_cast<int>(params.size()), params.data(),
                                      nullptr, nullptr, 0);
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      Failure failure = failure_of(result);
      PQclear(result);
      return std::unexpected(failure);
    }
    std::vector<Row> rows;
    const int count = PQntuples(result);
    const int columns = PQnfields(result);
    for (int r = 0; r < count; ++r) {
      Row row;
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result, r, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    PQclear(result);
    return rows;
  }

  // Each statement is prepared once per connection (parsed and planned once),
  // then run with its parameters bound.
  Attempt<std::string> prepared_name(const std::string& sql) {
    if (auto found = prepared_.find(sql); found != prepared_.end()) return found->second;
    std::string name = "s" + std::to_string(prepared_.size() + 1);
    PGresult* result = PQprepare(connection_, name.c_str(), sql.c_str(), 0, nullptr);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
      Failure failure = failure_of(result);
      PQclear(result);
      return std::unexpected(failure);
    }
    PQclear(result);
    prepared_.emplace(sql, name);
    return name;
  }

  PGconn* connection_;
  std::map<std::string, std::string> prepared_;  // statement text -> prepared name on this connection
};

}  // namespace

std::expected<std::unique_ptr<Store>, std::string> open_postgres_store(const std::string& url) {
  PGconn* connection = PQconnectdb(url.c_str());
  if (connection == nullptr) return std::unexpected("postgresql: out of memory");
  if (PQstatus(connection) != CONNECTION_OK) {
    std::string text = PQerrorMessage(connection);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    PQfinish(connection);
    return std::unexpected("cannot connect to postgresql: " + text);
  }
  // Notices (such as "relation already exists, skipping") are not for the operator.
  PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
  auto store = std::make_unique<PostgresStore>(connection);
  if (auto ready = store->migrate(); !ready) return std::unexpected(ready.error());
  return store;
}

}  // namespace orvex::hub
