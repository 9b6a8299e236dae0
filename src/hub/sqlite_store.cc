#include "hub/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <map>
#include <variant>

namespace orvex::hub {
namespace {

constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMillis = 10'000;

constexpr const char* kTablesV1 = R"sql(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  balance_micros INTEGER NOT NULL DEFAULT 0 CHECK (balance_micros >= 0),
  earned_micros INTEGER NOT NULL DEFAULT 0,
  recalls_sold INTEGER NOT NULL DEFAULT 0,
  recalls INTEGER NOT NULL DEFAULT 0,
  hits INTEGER NOT NULL DEFAULT 0,
  misses INTEGER NOT NULL DEFAULT 0,
  charged_micros INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE api_keys (
  digest TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(id)
);
CREATE TABLE schemas (
  id TEXT NOT NULL,
  version INTEGER NOT NULL,
  document TEXT NOT NULL,
  publisher TEXT NOT NULL,
  PRIMARY KEY (id, version)
);
CREATE TABLE decisions (
  publisher TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  model TEXT NOT NULL,
  schema_id TEXT NOT NULL,
  schema_version INTEGER NOT NULL,
  answers TEXT NOT NULL,
  confidence REAL,
  PRIMARY KEY (publisher, fingerprint)
);
CREATE INDEX decisions_by_fingerprint ON decisions (fingerprint, model, schema_id);
CREATE TABLE listings (
  id TEXT PRIMARY KEY,
  publisher TEXT NOT NULL,
  schema_id TEXT NOT NULL,
  model TEXT NOT NULL,
  price_micros INTEGER NOT NULL CHECK (price_micros >= 0),
  recalls INTEGER NOT NULL DEFAULT 0,
  earned_micros INTEGER NOT NULL DEFAULT 0,
  UNIQUE (publisher, schema_id, model)
);
CREATE TABLE deposits (
  id INTEGER PRIMARY KEY,
  account TEXT NOT NULL,
  micros INTEGER NOT NULL CHECK (micros > 0),
  at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE charges (
  id INTEGER PRIMARY KEY,
  caller TEXT NOT NULL,
  publisher TEXT NOT NULL,
  listing_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  micros INTEGER NOT NULL CHECK (micros > 0),
  at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~SqliteStore() override {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  std::expected<void, std::string> prepare_database() {
    sqlite3_busy_timeout(db_, kBusyTimeoutMillis);
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON",
                               "PRAGMA cell_size_check=ON"}) {
      if (auto done = exec(pragma); !done) return done;
    }
    return migrate();
  }

  std::string description() const override { return "sqlite " + path_; }

  StoreResult<std::string> create_account(const std::string& key_digest,
                                          const std::optional<std::string>& name) override {
    return in_transaction<std::string>([&]() -> StoreResult<std::string> {
      std::string id;
      if (name) {
        id = *name;
        if (auto done = run("INSERT INTO accounts (id) VALUES (?) ON CONFLICT (id) DO NOTHING", {id}); !done)
          return std::unexpected(done.error());
      } else {
        // Random ids almost never meet; try again when one does.
        for (int attempt = 0;; ++attempt) {
          id = random_id("acct-");
          auto inserted = run("INSERT INTO accounts (id) VALUES (?) ON CONFLICT (id) DO NOTHING", {id});
          if (!inserted) return std::unexpected(inserted.error());
          if (sqlite3_changes(db_) == 1) break;
          if (attempt > 10) return std::unexpected("no free account id");
        }
      }
      if (auto done = run("INSERT INTO api_keys (digest, account) VALUES (?, ?)", {key_digest, id}); !done)
        return std::unexpected(done.error());
      return id;
    });
  }

  StoreResult<std::optional<std::string>> account_for_key(const std::string& key_digest) override {
    auto rows = query("SELECT account FROM api_keys WHERE digest = ?", {key_digest});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{text((*rows)[0][0])};
  }

  StoreResult<SchemaPut> put_schema(const std::string& id, std::int64_t version, const std::string& document,
                                    const std::string& publisher) override {
    return in_transaction<SchemaPut>([&]() -> StoreResult<SchemaPut> {
      auto rows = query("SELECT document FROM schemas WHERE id = ? AND version = ?", {id, version});
      if (!rows) return std::unexpected(rows.error());
      if (!rows->empty()) return text((*rows)[0][0]) == document ? SchemaPut::unchanged : SchemaPut::conflict;
      auto done = run("INSERT INTO schemas (id, version, document, publisher) VALUES (?, ?, ?, ?)",
                      {id, version, document, publisher});
      if (!done) return std::unexpected(done.error());
      return SchemaPut::stored;
    });
  }

  StoreResult<bool> schema_published(const std::string& id, std::optional<std::int64_t> version) override {
    auto rows = version ? query("SELECT 1 FROM schemas WHERE id = ? AND version = ?", {id, *version})
                        : query("SELECT 1 FROM schemas WHERE id = ? LIMIT 1", {id});
    if (!rows) return std::unexpected(rows.error());
    return !rows->empty();
  }

  StoreResult<void> put_decision(const Decision& d) override {
    return in_transaction<void>([&]() -> StoreResult<void> {
      return run(
          "INSERT INTO decisions (publisher, fingerprint, model, schema_id, schema_version, answers, confidence) "
          "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (publisher, fingerprint) DO UPDATE SET model = excluded.model, "
          "schema_id = excluded.schema_id, schema_version = excluded.schema_version, answers = excluded.answers, "
          "confidence = excluded.confidence",
          {d.publisher, d.fingerprint, d.model, d.schema_id, d.schema_version, d.answers, optional(d.confidence)});
    });
  }

  StoreResult<Listing> put_listing(const std::string& publisher, const std::string& schema_id,
                                   const std::string& model, std::int64_t price_micros) override {
    return in_transaction<Listing>([&]() -> StoreResult<Listing> {
      auto done = run(
          "INSERT INTO listings (id, publisher, schema_id, model, price_micros) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT (publisher, schema_id, model) DO UPDATE SET price_micros = excluded.price_micros",
          {random_id("lst-"), publisher, schema_id, model, price_micros});
      if (!done) return std::unexpected(done.error());
      auto rows = query(std::string(kListingColumns) + " WHERE publisher = ? AND schema_id = ? AND model = ?",
                        {publisher, schema_id, model});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) return std::unexpected("listing vanished after being written");
      return listing_of((*rows)[0]);
    });
  }

  StoreResult<std::vector<Listing>> listings() override {
    return listings_where(std::string(kListingColumns) + " ORDER BY recalls DESC, id", {});
  }

  StoreResult<std::vector<Listing>> listings_of(const std::string& publisher) override {
    return listings_where(std::string(kListingColumns) + " WHERE publisher = ? ORDER BY id", {publisher});
  }

  StoreResult<RecallOutcome> recall(const RecallRequest& request) override {
    // Most recalls are free hits or misses: plain reads, which never wait for
    // writers. Only a charge takes the write lock, and looks again under it.
    auto looked = recall_steps(request, false);
    if (!looked) return std::unexpected(looked.error());
    if (*looked) return std::move(**looked);
    auto charged = in_transaction<std::optional<RecallOutcome>>([&]() { return recall_steps(request, true); });
    if (!charged) return std::unexpected(charged.error());
    return std::move(**charged);
  }

  StoreResult<void> add_usage(const std::map<std::string, Usage>& deltas) override {
    return in_transaction<void>([&]() -> StoreResult<void> {
      for (const auto& [account, delta] : deltas) {
        if (auto done = run("UPDATE accounts SET recalls = recalls + ?, hits = hits + ?, misses = misses + ? WHERE id = ?",
                            {delta.recalls, delta.hits, delta.misses, account});
            !done)
          return done;
      }
      return {};
    });
  }

  StoreResult<Usage> usage(const std::string& account) override {
    auto rows = query("SELECT recalls, hits, misses, charged_micros FROM accounts WHERE id = ?", {account});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Usage{};
    const auto& row = (*rows)[0];
    return Usage{integer(row[0]), integer(row[1]), integer(row[2]), integer(row[3])};
  }

  StoreResult<AccountSummary> account(const std::string& account) override {
    auto rows = query(std::string(kAccountColumns) + " WHERE id = ?", {account});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return AccountSummary{account};
    return summary_of((*rows)[0]);
  }

  StoreResult<AccountActivity> activity(const std::string& account) override {
    AccountActivity activity;
    auto made = query("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', created_at), (SELECT COUNT(*) FROM api_keys WHERE "
                      "account = ?1) FROM accounts WHERE id = ?1", {account});
    if (!made) return std::unexpected(made.error());
    if (made->empty()) return activity;
    activity.created_at = text((*made)[0][0]);
    activity.keys = integer((*made)[0][1]);
    auto days = query("SELECT day, SUM(charged), SUM(earned) FROM (SELECT substr(at, 1, 10) AS day, micros AS charged, "
                      "0 AS earned FROM charges WHERE caller = ?1 UNION ALL SELECT substr(at, 1, 10), 0, micros FROM "
                      "charges WHERE publisher = ?1) GROUP BY day ORDER BY day", {account});
    if (!days) return std::unexpected(days.error());
    for (const auto& row : *days) activity.days.push_back(MoneyDay{text(row[0]), integer(row[1]), integer(row[2])});
    return activity;
  }

  StoreResult<std::optional<std::int64_t>> deposit(const std::string& account, std::int64_t micros) override {
    return in_transaction<std::optional<std::int64_t>>([&]() -> StoreResult<std::optional<std::int64_t>> {
      auto updated = run("UPDATE accounts SET balance_micros = balance_micros + ? WHERE id = ? AND balance_micros <= ?",
                         {micros, account, INT64_MAX - micros});
      if (!updated) return std::unexpected(updated.error());
      if (sqlite3_changes(db_) != 1) return std::optional<std::int64_t>{};
      if (auto done = run("INSERT INTO deposits (account, micros) VALUES (?, ?)", {account, micros}); !done)
        return std::unexpected(done.error());
      auto rows = query("SELECT balance_micros FROM accounts WHERE id = ?", {account});
      if (!rows) return std::unexpected(rows.error());
      return std::optional<std::int64_t>{integer((*rows)[0][0])};
    });
  }

  StoreResult<std::vector<AccountSummary>> accounts() override {
    auto rows = query(std::string(kAccountColumns) + " ORDER BY id", {});
    if (!rows) return std::unexpected(rows.error());
    std::vector<AccountSummary> all;
    for (const auto& row : *rows) all.push_back(summary_of(row));
    return all;
  }

  StoreResult<MoneyTotals> money_totals() override {
    // One read transaction, so the sums are taken at one moment.
    return in_transaction<MoneyTotals>(
        [&]() -> StoreResult<MoneyTotals> {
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
        },
        "BEGIN");
  }

 private:
  static constexpr const char* kListingColumns =
      "SELECT id, schema_id, model, publisher, price_micros, recalls, earned_micros FROM listings";
  static constexpr const char* kAccountColumns =
      "SELECT id, balance_micros, earned_micros, recalls_sold FROM accounts";

  using Row = std::vector<Value>;

  static std::string text(const Value& value) {
    const auto* s = std::get_if<std::string>(&value);
    return s ? *s : std::string();
  }
  static std::int64_t integer(const Value& value) {
    const auto* i = std::get_if<std::int64_t>(&value);
    return i ? *i : 0;
  }
  static std::optional<double> real(const Value& value) {
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    return std::nullopt;
  }
  static Value optional(const std::optional<double>& value) { return value ? Value{*value} : Value{nullptr}; }

  static Listing listing_of(const Row& row) {
    return Listing{text(row[0]), text(row[1]), text(row[2]), text(row[3]),
                   integer(row[4]), integer(row[5]), integer(row[6])};
  }
  static AccountSummary summary_of(const Row& row) {
    return AccountSummary{text(row[0]), integer(row[1]), integer(row[2]), integer(row[3])};
  }

  StoreResult<std::vector<Listing>> listings_where(const std::string& sql, const std::vector<Value>& values) {
    auto rows = query(sql, values);
    if (!rows) return std::unexpected(rows.error());
    std::vector<Listing> all;
    for (const auto& row : *rows) all.push_back(listing_of(row));
    return all;
  }

  // With `charging` false only reads, and answers nothing (nullopt) when the
  // recall must be charged: then it runs again inside a write transaction.
  StoreResult<std::optional<RecallOutcome>> recall_steps(const RecallRequest& request, bool charging) {
    RecallOutcome outcome;
    std::vector<RecallCandidate> candidates;
    if (request.listing_id) {
      auto rows = query(std::string(kListingColumns) + " WHERE id = ?", {*request.listing_id});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) return std::optional<RecallOutcome>{RecallOutcome{RecallOutcome::Kind::unknown_listing}};
      Listing listing = listing_of((*rows)[0]);
      if (listing.schema_id != request.schema_id || listing.model != request.model) {
        outcome.kind = RecallOutcome::Kind::listing_mismatch;
        outcome.listing = listing;
        return outcome;
      }
      auto records = query(
          "SELECT answers, confidence FROM decisions WHERE publisher = ? AND fingerprint = ? AND model = ? "
          "AND schema_id = ?",
          {listing.publisher, request.fingerprint, request.model, request.schema_id});
      if (!records) return std::unexpected(records.error());
      for (const auto& row : *records) candidates.push_back({listing.publisher, text(row[0]), real(row[1]), listing});
    } else {
      auto records = query(
          "SELECT d.publisher, d.answers, d.confidence, l.id, l.price_micros, l.recalls, l.earned_micros "
          "FROM decisions d LEFT JOIN listings l ON l.publisher = d.publisher AND l.schema_id = d.schema_id "
          "AND l.model = d.model WHERE d.fingerprint = ? AND d.model = ? AND d.schema_id = ? ORDER BY d.publisher",
          {request.fingerprint, request.model, request.schema_id});
      if (!records) return std::unexpected(records.error());
      for (const auto& row : *records) {
        RecallCandidate candidate{text(row[0]), text(row[1]), real(row[2]), std::nullopt};
        if (std::holds_alternative<std::string>(row[3])) {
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
    if (choice.kind == RecallChoice::Kind::priced) {
      price = chosen.listing->price_micros;
      auto balance_rows = query("SELECT balance_micros FROM accounts WHERE id = ?", {request.caller});
      if (!balance_rows) return std::unexpected(balance_rows.error());
      const std::int64_t balance = balance_rows->empty() ? 0 : integer((*balance_rows)[0][0]);
      if (!request.listing_id || balance < price) {
        outcome.kind = RecallOutcome::Kind::payment_required;
        outcome.balance_micros = balance;
        return outcome;
      }
      if (!charging) return std::optional<RecallOutcome>{};
      const auto& listing = *chosen.listing;
      for (auto& [sql, values] : std::vector<std::pair<const char*, std::vector<Value>>>{
               {"UPDATE accounts SET balance_micros = balance_micros - ? WHERE id = ?", {price, request.caller}},
               {"UPDATE accounts SET earned_micros = earned_micros + ?, recalls_sold = recalls_sold + 1 WHERE id = ?",
                {price, listing.publisher}},
               {"UPDATE listings SET recalls = recalls + 1, earned_micros = earned_micros + ? WHERE id = ?",
                {price, listing.id}},
               {"INSERT INTO charges (caller, publisher, listing_id, fingerprint, micros) VALUES (?, ?, ?, ?, ?)",
                {request.caller, listing.publisher, listing.id, request.fingerprint, price}}}) {
        if (auto done = run(sql, values); !done) return std::unexpected(done.error());
      }
    }
    if (price > 0) {
      if (auto done = run(
              "UPDATE accounts SET recalls = recalls + 1, hits = hits + 1, charged_micros = charged_micros + ? "
              "WHERE id = ?",
              {price, request.caller});
          !done)
        return std::unexpected(done.error());
      outcome.usage_counted = true;
    }
    outcome.kind = RecallOutcome::Kind::hit;
    outcome.charged_micros = price;
    return outcome;
  }

  std::expected<void, std::string> migrate() {
    return in_transaction<void>([&]() -> StoreResult<void> {
      if (auto done = exec("CREATE TABLE IF NOT EXISTS hub_schema_version (version INTEGER NOT NULL)"); !done)
        return done;
      auto rows = query("SELECT MAX(version) FROM hub_schema_version", {});
      if (!rows) return std::unexpected(rows.error());
      const std::int64_t version = integer((*rows)[0][0]);
      if (version > kSchemaVersion)
        return std::unexpected("the database was made by a newer orvex-hub (tables version " +
                               std::to_string(version) + ")");
      if (version < 1) {
        if (auto done = exec(kTablesV1); !done) return done;
        if (auto done = run("INSERT INTO hub_schema_version (version) VALUES (?)", {std::int64_t{1}}); !done)
          return done;
      }
      return {};
    });
  }

  std::string error_text(const std::string& what) const { return what + ": " + sqlite3_errmsg(db_); }

  std::expected<void, std::string> exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "unknown error";
      sqlite3_free(message);
      return std::unexpected("sqlite: " + text);
    }
    return {};
  }

  // Writes run inside BEGIN IMMEDIATE, which takes the write lock first (and
  // waits for it up to the busy time-out), so a transaction never fails half
  // way for another writer.
  template <typename T, typename Work>
  StoreResult<T> in_transaction(Work&& work, const char* begin = "BEGIN IMMEDIATE") {
    if (auto begun = run(begin, {}); !begun) return std::unexpected(begun.error());
    StoreResult<T> result = work();
    if (!result) {
      run("ROLLBACK", {});
      return result;
    }
    if (auto committed = run("COMMIT", {}); !committed) {
      run("ROLLBACK", {});
      return std::unexpected(committed.error());
    }
    return result;
  }

  StoreResult<sqlite3_stmt*> statement(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &prepared,
                           nullptr) != SQLITE_OK)
      return std::unexpected(error_text("sqlite prepare"));
    statements_.emplace(sql, prepared);
    return prepared;
  }

  StoreResult<std::vector<Row>> query(const std::string& sql, const std::vector<Value>& values) {
    auto prepared = statement(sql);
    if (!prepared) return std::unexpected(prepared.error());
    sqlite3_stmt* s = *prepared;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      const Value& value = values[i];
      int rc = SQLITE_OK;
      if (const auto* t = std::get_if<std::string>(&value)) {
        rc = sqlite3_bind_text(s, index, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(s, index, *n);
      } else if (const auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(s, index, *d);
      } else {
        rc = sqlite3_bind_null(s, index);
      }
      if (rc != SQLITE_OK) return std::unexpected(error_text("sqlite bind"));
    }
    std::vector<Row> rows;
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        std::string error = error_text("sqlite step");
        sqlite3_reset(s);
        return std::unexpected(error);
      }
      Row row;
      const int columns = sqlite3_column_count(s);
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(s, c))); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(s, c)); break;
          case SQLITE_NULL: row.emplace_back(nullptr); break;
          default: {
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
            row.emplace_back(std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(s, c))));
          }
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(s);
    return rows;
  }

  std::expected<void, std::string> run(const std::string& sql, const std::vector<Value>& values) {
    auto rows = query(sql, values);
    if (!rows) return std::unexpected(rows.error());
    return {};
  }

  sqlite3* db_;
  std::string path_;
  std::map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

std::expected<std::unique_ptr<Store>, std::string> open_sqlite_store(const std::filesystem::path& path) {
  // The file holds key digests and money: owner-only from its first byte.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    std::string error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return std::unexpected("cannot open " + path.string() + ": " + error);
  }
  auto store = std::make_unique<SqliteStore>(db, path.string());
  if (auto ready = store->prepare_database(); !ready) return std::unexpected(path.string() + ": " + ready.error());
  return store;
}

}  // namespace orvex::hub
