// The catalogue's one store: every rule that moves money or keeps records,
// written once over the connection seam (hub/sql.h) for every database.
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "hub/sql.h"
#include "hub/tables.h"

namespace orvex::hub::sql {
namespace {

// Retries after the first attempt: create_account counts from 0 and gives up when a clash happens
// at attempt 10, so up to eleven random ids are tried.
constexpr int kNewIdAttempts = 10;

// listing_of reads these columns by position, so their order is part of its contract. The
// RETURNING clause in first_of and the SELECT in finish spell out the same seven columns and must
// change together with this list.
constexpr const char* kListingColumns =
    "SELECT id, schema_id, model, publisher, price_micros, recalls, earned_micros FROM listings";
// The charges by which a caller bought a record (its fingerprint, model and
// schema id, in that order after the caller), with the listing it paid.
constexpr const char* kBoughtBy =
    "FROM charges c JOIN listings l ON l.id = c.listing_id WHERE c.caller = ? AND c.fingerprint = ? "
    "AND l.model = ? AND l.schema_id = ?";
// The order summary_of reads: id, balance, earnings, recalls sold.
constexpr const char* kAccountColumns = "SELECT id, balance_micros, earned_micros, recalls_sold FROM accounts";

// Cells are taken by position from `from` onwards. The first four are all text, so a query that
// swapped, say, model and publisher would still compile and would fill the wrong fields.
Listing listing_of(const Row& row, std::size_t from = 0) {
  return Listing{text(row[from]),        text(row[from + 1]),    text(row[from + 2]),   text(row[from + 3]),
                 integer(row[from + 4]), integer(row[from + 5]), integer(row[from + 6])};
}
AccountSummary summary_of(const Row& row) {
  return AccountSummary{text(row[0]), integer(row[1]), integer(row[2]), integer(row[3])};
}
// An absent value becomes a null cell, so a decision without a confidence is stored as NULL and
// not as 0.
Value optional(const std::optional<double>& value) { return value ? Value{*value} : Value{nullptr}; }
// A cell that holds no integer, NULL included, becomes nullopt, so a record without a time stays
// distinct from one stored at second 0.
std::optional<std::int64_t> optional_integer(const Value& value) {
  const auto* number = std::get_if<std::int64_t>(&value);
  return number ? std::optional<std::int64_t>(*number) : std::nullopt;
}


// Each public method hands its work to the connection's run, as a read or a write, and the private
// step functions do their queries inside that call. The work may run again after a conflict (see
// keep_reply), so results are built afresh inside the lambdas and must not pile up in variables
// outside them. Failures travel back as unexpected StoreErrors; ordinary outcomes such as a miss,
// an unknown key or a refused payment are values.
class CatalogueStore final : public Store {
 public:
  explicit CatalogueStore(std::unique_ptr<Connection> db) : db_(std::move(db)) {}

  // Brings the tables up to the newest version in one write. The last entry of migrations() is
  // taken as the newest, so that list must not be empty and must stay in ascending order.
  Result<void> migrate() {
    const int latest = migrations().back().version;
    return db_->run(Access::write, [&]() -> Result<void> {
      // The lock comes before the version is read: two processes starting together would otherwise
      // both see the old version and both apply the same migrations.
      if (auto locked = db_->lock_for_migration(); !locked) return locked;
      if (auto made = db_->script("CREATE TABLE IF NOT EXISTS hub_schema_version (version INTEGER NOT NULL)"); !made)
        return made;
      // MAX over an empty table is NULL, which COALESCE turns into 0. There is thus one row to
      // read even in a new database, and version 0 means every migration numbered from 1 is
      // applied.
      auto rows = db_->query("SELECT COALESCE(MAX(version), 0) FROM hub_schema_version", {});
      if (!rows) return std::unexpected(rows.error());
      const std::int64_t version = integer((*rows)[0][0]);
      // Tables from a later program may have a shape this code does not know, so it refuses to
      // start and changes no catalogue table.
      if (version > latest)
        return std::unexpected(StoreError("the database was made by a newer orvex-hub (tables version " +
                                              std::to_string(version) + ")",
                                          StoreError::Kind::fault));
      // Each applied migration adds a row of its own. A database at version 3 with a newest
      // version of 5 skips 1 to 3, runs 4 and 5, and then holds 5 as its maximum.
      for (const Migration& migration : migrations()) {
        if (migration.version <= version) continue;
        std::string tables = migration.tables;
        // The 8 is the length of the placeholder. The search starts from the beginning after each
        // replacement, so serial_key() must not itself contain the placeholder, or the loop would
        // never end.
        for (auto at = tables.find("@SERIAL@"); at != std::string::npos; at = tables.find("@SERIAL@"))
          tables.replace(at, 8, db_->serial_key());
        if (auto made = db_->script(tables); !made) return made;
        if (auto noted = db_->query("INSERT INTO hub_schema_version (version) VALUES (?)",
                                    {std::int64_t{migration.version}});
            !noted)
          return std::unexpected(noted.error());
      }
      return {};
    });
  }

  std::string description() const override { return db_->description(); }

  // Reads a table that migrate makes, so it fails when the database cannot answer or that table is
  // missing. The version itself is not compared with anything here.
  StoreResult<void> check() override {
    return db_->run(Access::read, [&]() -> Result<void> {
      auto rows = db_->query("SELECT MAX(version) FROM hub_schema_version", {});
      if (!rows) return std::unexpected(rows.error());
      return {};
    });
  }

  StoreResult<std::string> create_account(const std::string& key_digest,
                                          const std::optional<std::string>& name) override {
    return in<std::string>(Access::write, [&]() -> Result<std::string> {
      std::string id;
      // Random ids almost never meet; try again when one does. A name that is
      // taken gets the key added.
      for (int attempt = 0;; ++attempt) {
        // Assigned on each pass, so a clash gets a fresh random id. With a given name the loop
        // ends after its first insert, whether that made the account or found it there.
        id = name ? *name : random_id("acct-");
        auto inserted = db_->query("INSERT INTO accounts (id) VALUES (?) ON CONFLICT (id) DO NOTHING", {id});
        if (!inserted) return std::unexpected(inserted.error());
        // changes() tells of the latest statement, so it has to be read before another query runs:
        // 1 means the account was made here, 0 that the id was already taken.
        if (db_->changes() == 1 || name) break;
        if (attempt >= kNewIdAttempts) return std::unexpected(StoreError("no free account id", StoreError::Kind::fault));
      }
      // Written in the same transaction as the account, and after it, since the key's row names
      // the account.
      if (auto done = db_->query("INSERT INTO api_keys (digest, account, created_at) VALUES (?, ?, CURRENT_TIMESTAMP)",
                                 {key_digest, id});
          !done)
        return std::unexpected(done.error());
      return id;
    });
  }

  StoreResult<std::optional<std::string>> account_for_key(const std::string& key_digest) override {
    return in<std::optional<std::string>>(Access::read, [&]() -> Result<std::optional<std::string>> {
      auto rows = db_->query("SELECT account FROM api_keys WHERE digest = ?", {key_digest});
      if (!rows) return std::unexpected(rows.error());
      // An unknown key is an empty value and not an error, so the caller can tell a wrong key from
      // a database that failed.
      if (rows->empty()) return std::optional<std::string>{};
      return std::optional<std::string>{text((*rows)[0][0])};
    });
  }

  StoreResult<SchemaPut> put_schema(const std::string& id, std::int64_t version, const std::string& document,
                                    const std::string& publisher) override {
    return write_one<SchemaPut>(SchemaWrite{id, version, document, publisher});
  }

  // With a version, asks for exactly that one; without, whether the id has been published in any
  // version.
  StoreResult<bool> schema_published(const std::string& id, std::optional<std::int64_t> version) override {
    return in<bool>(Access::read, [&]() -> Result<bool> {
      auto rows = version ? db_->query("SELECT 1 FROM schemas WHERE id = ? AND version = ?", {id, *version})
                          : db_->query("SELECT 1 FROM schemas WHERE id = ? LIMIT 1", {id});
      if (!rows) return std::unexpected(rows.error());
      return !rows->empty();
    });
  }

  // An empty result means the record was stored. A listing means nothing was stored, because this
  // publisher bought the same record through that listing and may not publish it as its own.
  StoreResult<std::optional<Listing>> put_decision(const Decision& d) override {
    auto put = write_one<DecisionPut>(d);
    if (!put) return std::unexpected(put.error());
    return put->bought;
  }

  StoreResult<Listing> put_listing(const std::string& publisher, const std::string& schema_id,
                                   const std::string& model, std::int64_t price_micros) override {
    return write_one<Listing>(ListingWrite{publisher, schema_id, model, price_micros});
  }

  // The whole group shares one transaction, and the first write that fails turns the result into
  // an error for all of them; there are no partial outcomes.
  StoreResult<std::vector<WriteOutcome>> write_group(const std::vector<GroupWrite>& writes) override {
    return in<std::vector<WriteOutcome>>(Access::write, [&] { return writes_steps(writes); });
  }

  StoreResult<std::vector<Listing>> listings() override {
    return listings_where(std::string(kListingColumns) + " ORDER BY recalls DESC, id", {});
  }
  StoreResult<std::vector<Listing>> listings_of(const std::string& publisher) override {
    return listings_where(std::string(kListingColumns) + " WHERE publisher = ? ORDER BY id", {publisher});
  }

  StoreResult<RecallOutcome> recall(const RecallRequest& request) override {
    // Most recalls are free hits or misses: plain reads, which never wait for
    // writers. Only a charge writes, and looks again under its locks.
    auto looked = in<std::optional<RecallOutcome>>(Access::read, [&] { return recall_steps(request, false); });
    // Two layers are unwrapped here: the outer one is the database's success, the inner one
    // whether the read pass could answer. An empty inner value means a charge may be due, and the
    // write pass then starts from the beginning instead of trusting what was read.
    if (!looked) return std::unexpected(looked.error());
    if (*looked) return std::move(**looked);
    auto charged = in<std::optional<RecallOutcome>>(Access::write, [&] { return recall_steps(request, true); });
    if (!charged) return std::unexpected(charged.error());
    // The inner value is present here: recall_steps returns nullopt in one place, and that one
    // requires `charging` to be false.
    return std::move(**charged);
  }

  StoreResult<void> add_usage(const std::map<std::string, Usage>& deltas) override {
    return db_->run(Access::write, [&]() -> Result<void> {
      // std::map yields the accounts in ascending id order, so two calls running at once update
      // shared rows in the same order and do not wait on each other in a circle. An account that
      // does not exist matches no row and is passed over without an error. charged_micros is left
      // alone because charge() adds to it itself.
      for (const auto& [account, delta] : deltas) {
        if (auto done = db_->query(
                "UPDATE accounts SET recalls = recalls + ?, hits = hits + ?, misses = misses + ? WHERE id = ?",
                {delta.recalls, delta.hits, delta.misses, account});
            !done)
          return std::unexpected(done.error());
      }
      return {};
    });
  }

  StoreResult<Usage> usage(const std::string& account) override {
    return in<Usage>(Access::read, [&]() -> Result<Usage> {
      auto rows = db_->query("SELECT recalls, hits, misses, charged_micros FROM accounts WHERE id = ?", {account});
      if (!rows) return std::unexpected(rows.error());
      // An account that is not there reads as one with no usage.
      if (rows->empty()) return Usage{};
      const Row& row = (*rows)[0];
      return Usage{integer(row[0]), integer(row[1]), integer(row[2]), integer(row[3])};
    });
  }

  StoreResult<AccountSummary> account(const std::string& account) override {
    return in<AccountSummary>(Access::read, [&]() -> Result<AccountSummary> {
      auto rows = db_->query(std::string(kAccountColumns) + " WHERE id = ?", {account});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) return AccountSummary{account};
      return summary_of((*rows)[0]);
    });
  }

  StoreResult<DepositOutcome> credit(const std::string& account, std::int64_t micros,
                                     const ReplyKey* reply_key) override {
    return in<DepositOutcome>(Access::write, [&]() -> Result<DepositOutcome> {
      DepositOutcome outcome;
      // The kept reply is looked up before any money moves, so a repeated request with the same
      // key gets the first answer and is not credited twice.
      if (reply_key) {
        auto kept = read_kept_reply(account, reply_key->key, reply_key->now);
        if (!kept) return std::unexpected(kept.error());
        if (*kept) {
          outcome.kept = std::move(*kept);
          return outcome;
        }
      }
      // The limit on the old balance keeps the sum within 64 bits: with micros 5, a balance of
      // INT64_MAX - 4 matches no row, while INT64_MAX - 5 ends exactly at the maximum. micros must
      // not be negative, or the subtraction that makes the limit would itself overflow.
      auto rows = db_->query(
          "UPDATE accounts SET balance_micros = balance_micros + ? WHERE id = ? AND balance_micros <= ? "
          "RETURNING balance_micros",
          {micros, account, INT64_MAX - micros});
      if (!rows) return std::unexpected(rows.error());
      // No row means an unknown account or a balance too full for this deposit. The outcome then
      // has neither a kept reply nor a balance, and no deposit is recorded and no reply kept, so
      // the key stays free for another try.
      if (rows->empty()) return outcome;
      // Recorded beside the balance change so that the sum of deposits keeps matching the wallets
      // in money_totals.
      if (auto done = db_->query("INSERT INTO deposits (account, micros) VALUES (?, ?)", {account, micros}); !done)
        return std::unexpected(done.error());
      outcome.balance_micros = integer((*rows)[0][0]);
      if (reply_key) {
        if (auto kept = keep_reply(account, *reply_key, reply_key->deposit_reply(*outcome.balance_micros)); !kept)
          return std::unexpected(kept.error());
      }
      return outcome;
    });
  }

  StoreResult<std::optional<KeptReply>> kept_reply(const std::string& account, const std::string& key,
                                                   std::int64_t now) override {
    return in<std::optional<KeptReply>>(Access::read, [&] { return read_kept_reply(account, key, now); });
  }

  StoreResult<std::vector<AccountSummary>> accounts() override {
    return in<std::vector<AccountSummary>>(Access::read, [&]() -> Result<std::vector<AccountSummary>> {
      auto rows = db_->query(std::string(kAccountColumns) + " ORDER BY id", {});
      if (!rows) return std::unexpected(rows.error());
      std::vector<AccountSummary> all;
      for (const Row& row : *rows) all.push_back(summary_of(row));
      return all;
    });
  }

  StoreResult<MoneyTotals> money_totals() override {
    // One statement sees the database at one moment, so the sums agree.
    return in<MoneyTotals>(Access::read, [&]() -> Result<MoneyTotals> {
      // credit and charge keep two equations true: deposits equal balances plus charges, and
      // charges equal earnings. If one account deposits 100 and pays another 30, the row reads
      // 100, 70, 30, 30, then 1 charge, then a lowest balance of 0, the publisher's. COALESCE
      // makes the sums 0 in an empty catalogue.
      auto rows = db_->query(
          "SELECT (SELECT COALESCE(SUM(micros), 0) FROM deposits), "
          "(SELECT COALESCE(SUM(balance_micros), 0) FROM accounts), "
          "(SELECT COALESCE(SUM(micros), 0) FROM charges), (SELECT COALESCE(SUM(earned_micros), 0) FROM accounts), "
          "(SELECT COUNT(*) FROM charges), (SELECT COALESCE(MIN(balance_micros), 0) FROM accounts)",
          {});
      if (!rows) return std::unexpected(rows.error());
      const Row& row = (*rows)[0];
      return MoneyTotals{integer(row[0]), integer(row[1]), integer(row[2]),
                         integer(row[3]), integer(row[4]), integer(row[5])};
    });
  }

  StoreResult<AccountActivity> activity(const std::string& account) override {
    return in<AccountActivity>(Access::read, [&]() -> Result<AccountActivity> {
      AccountActivity activity;
      auto made = db_->query("SELECT " + db_->utc_moment("created_at") + " FROM accounts WHERE id = ?", {account});
      if (!made) return std::unexpected(made.error());
      // An unknown account gives an activity with its default values, not an error.
      if (made->empty()) return activity;
      activity.created_at = text((*made)[0][0]);
      // Keys whose time was never recorded first, then by when they were made.
      auto keys = db_->query("SELECT digest, " + db_->utc_moment("created_at") +
                                 " FROM api_keys WHERE account = ? ORDER BY created_at IS NULL DESC, created_at, digest",
                             {account});
      if (!keys) return std::unexpected(keys.error());
      for (const Row& row : *keys) {
        // Just the first kKeyLabelDigits characters of the digest leave the store, enough to tell
        // keys apart in a list.
        KeyMade key{text(row[0]).substr(0, kKeyLabelDigits), std::nullopt};
        if (std::holds_alternative<std::string>(row[1])) key.created_at = text(row[1]);
        activity.api_keys.push_back(std::move(key));
      }
      activity.keys = static_cast<std::int64_t>(activity.api_keys.size());
      // What the account paid as a buyer and what it earned as a publisher,
      // summed per UTC day.
      const std::string day = db_->utc_day("at");
      // Each charge gives one row for its buyer and one for its publisher, with 0 in the other
      // column. Paying 30 and earning 20 on one day thus becomes a single row of 30 and 20. UNION
      // ALL matters: plain UNION would merge two equal charges of the same day and lose one. Days
      // without charges do not appear.
      auto days = db_->query("SELECT day, SUM(charged), SUM(earned) FROM (SELECT " + day +
                                 " AS day, micros AS charged, 0 AS earned FROM charges WHERE caller = ? UNION ALL "
                                 "SELECT " + day + ", 0, micros FROM charges WHERE publisher = ?) AS money "
                                 "GROUP BY day ORDER BY day",
                             {account, account});
      if (!days) return std::unexpected(days.error());
      for (const Row& row : *days) activity.days.push_back(MoneyDay{text(row[0]), integer(row[1]), integer(row[2])});
      return activity;
    });
  }

 private:
  // Runs `work` as `access` and hands back what it made.
  template <typename T, typename Work>
  StoreResult<T> in(Access access, Work&& work) {
    // run's work returns no value, so the result is carried out through this variable. It is
    // filled just before the work reports success, which is why it can be dereferenced once run
    // has succeeded; a rerun overwrites it.
    std::optional<T> made;
    auto done = db_->run(access, [&]() -> Result<void> {
      auto result = work();
      if (!result) return std::unexpected(result.error());
      made = std::move(*result);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return std::move(*made);
  }

  StoreResult<std::vector<Listing>> listings_where(const std::string& sql, const std::vector<Value>& values) {
    return in<std::vector<Listing>>(Access::read, [&]() -> Result<std::vector<Listing>> {
      auto rows = db_->query(sql, values);
      if (!rows) return std::unexpected(rows.error());
      std::vector<Listing> all;
      for (const Row& row : *rows) all.push_back(listing_of(row));
      return all;
    });
  }

  // Each write is one statement, so a group of them goes to the database in
  // one round trip where it can; `finish` reads what became of it (and looks
  // further only in the rare cases: a schema already there, a bought record).
  static Statement first_of(const GroupWrite& write) {
    // A clash leaves the change count at 0, which is how finish knows that it must compare
    // documents.
    if (const auto* w = std::get_if<SchemaWrite>(&write)) {
      // A schema id and version keeps its first document.
      return {"INSERT INTO schemas (id, version, document, publisher) VALUES (?, ?, ?, ?) "
              "ON CONFLICT (id, version) DO NOTHING",
              {w->id, w->version, w->document, w->publisher}};
    }
    if (const auto* d = std::get_if<Decision>(&write)) {
      // One record per publisher and fingerprint, unless the publisher bought it.
      static const std::string kPutDecision =
          "INSERT INTO decisions (publisher, fingerprint, model, schema_id, schema_version, answers, confidence, "
          "created_at_seconds) SELECT ?, ?, ?, ?, CAST(? AS BIGINT), ?, CAST(? AS DOUBLE PRECISION), "
          "CAST(? AS BIGINT) WHERE NOT EXISTS (SELECT 1 " +
          std::string(kBoughtBy) +
          ") ON CONFLICT (publisher, fingerprint) DO UPDATE SET "
          "model = excluded.model, schema_id = excluded.schema_id, schema_version = excluded.schema_version, "
          "answers = excluded.answers, confidence = excluded.confidence, "
          "created_at_seconds = excluded.created_at_seconds";
      // Eight parameters for the record, then four for kBoughtBy, where the publisher takes the
      // place of the caller. The NOT EXISTS test guards the update as well as the insert, so a
      // record the publisher has bought is left as it is even when it already has one under that
      // fingerprint.
      return {kPutDecision,
              {d->publisher, d->fingerprint, d->model, d->schema_id, d->schema_version, d->answers,
               optional(d->confidence), d->created_at_seconds, d->publisher, d->fingerprint, d->model,
               d->schema_id}};
    }
    // One listing per publisher, schema id and model: posting again changes the price.
    const auto& l = std::get<ListingWrite>(write);
    // The random id counts for a new listing alone. When the publisher already lists this schema
    // id and model, the old row keeps its id, recalls and earnings, and RETURNING gives back that
    // row with the new price.
    return {"INSERT INTO listings (id, publisher, schema_id, model, price_micros) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT (publisher, schema_id, model) DO UPDATE SET price_micros = excluded.price_micros "
            "RETURNING id, schema_id, model, publisher, price_micros, recalls, earned_micros",
            {random_id("lst-"), l.publisher, l.schema_id, l.model, l.price_micros}};
  }

  Result<WriteOutcome> finish(const GroupWrite& write, const Answer& answer) {
    if (const auto* w = std::get_if<SchemaWrite>(&write)) {
      // One changed row means the document is new. Otherwise the stored text is compared exactly:
      // the same text is `unchanged`, while even a difference in spacing is a `conflict`.
      if (answer.changes == 1) return SchemaPut::stored;
      auto rows = db_->query("SELECT document FROM schemas WHERE id = ? AND version = ?", {w->id, w->version});
      if (!rows) return std::unexpected(rows.error());
      return !rows->empty() && text((*rows)[0][0]) == w->document ? SchemaPut::unchanged : SchemaPut::conflict;
    }
    if (const auto* d = std::get_if<Decision>(&write)) {
      // Both a fresh insert and an overwrite count as one change. With 0 changes the NOT EXISTS
      // test must have stopped the statement, so the purchase is looked up to name the listing
      // that was paid; finding none means the two queries disagree, a fault.
      if (answer.changes == 1) return DecisionPut{};
      auto bought = db_->query(
          "SELECT l.id, l.schema_id, l.model, l.publisher, l.price_micros, l.recalls, l.earned_micros " +
              std::string(kBoughtBy) + " LIMIT 1",
          {d->publisher, d->fingerprint, d->model, d->schema_id});
      if (!bought) return std::unexpected(bought.error());
      if (bought->empty())
        return std::unexpected(StoreError("a decision was neither stored nor bought", StoreError::Kind::fault));
      return DecisionPut{listing_of((*bought)[0])};
    }
    if (answer.rows.empty())
      return std::unexpected(StoreError("listing vanished after being written", StoreError::Kind::fault));
    return listing_of(answer.rows[0]);
  }

  Result<std::vector<WriteOutcome>> writes_steps(const std::vector<GroupWrite>& writes) {
    std::vector<Statement> statements;
    // The statements keep the order of `writes`, because below the answer at index i is read as
    // belonging to the write at index i.
    for (const GroupWrite& write : writes) statements.push_back(first_of(write));
    auto answers = db_->query_all(statements);
    if (!answers) return std::unexpected(answers.error());
    std::vector<WriteOutcome> outcomes;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      auto outcome = finish(writes[i], (*answers)[i]);
      if (!outcome) return std::unexpected(outcome.error());
      outcomes.push_back(std::move(*outcome));
    }
    return outcomes;
  }

  // One write alone, in a transaction of its own.
  template <typename T>
  StoreResult<T> write_one(GroupWrite write) {
    auto outcomes = in<std::vector<WriteOutcome>>(Access::write, [&] { return writes_steps({std::move(write)}); });
    if (!outcomes) return std::unexpected(outcomes.error());
    // T has to be the outcome finish makes for this kind of write: SchemaPut for a SchemaWrite,
    // DecisionPut for a Decision, Listing for a ListingWrite. Any other pairing compiles but makes
    // std::get throw.
    return std::get<T>(std::move(outcomes->front()));
  }

  Result<std::optional<KeptReply>> read_kept_reply(const std::string& account, const std::string& key,
                                                   std::int64_t now) {
    // A reply counts while it is younger than kKeptReplySeconds. If that were 100 and now were
    // 1000, a reply from second 901 is found and one from 900 is not; keep_reply deletes with the
    // matching `<=`, so the two agree on the boundary.
    auto rows = db_->query(
        "SELECT route, status, body FROM kept_replies WHERE account = ? AND idempotency_key = ? AND at_seconds > ?",
        {account, key, now - kKeptReplySeconds});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<KeptReply>{};
    const Row& row = (*rows)[0];
    return std::optional<KeptReply>{KeptReply{text(row[0]), static_cast<int>(integer(row[1])), text(row[2])}};
  }

  // Keeps a reply under its key and forgets the account's expired keys, in
  // the transaction that moved the money. When another request with the key
  // committed first, the transaction runs again and finds that one's reply.
  Result<void> keep_reply(const std::string& account, const ReplyKey& reply_key, const KeptReply& reply) {
    const std::int64_t expired = reply_key.now - kKeptReplySeconds;
    // This must come before the insert. An expired reply under the same key would otherwise block
    // it, and be taken for another request's reply that read_kept_reply can never find.
    if (auto done = db_->query("DELETE FROM kept_replies WHERE account = ? AND at_seconds <= ?", {account, expired});
        !done)
      return std::unexpected(done.error());
    auto kept = db_->query(
        "INSERT INTO kept_replies (account, idempotency_key, route, status, body, at_seconds) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (account, idempotency_key) DO NOTHING",
        {account, reply_key.key, reply.route, std::int64_t{reply.status}, reply.body, reply_key.now});
    if (!kept) return std::unexpected(kept.error());
    // The kind matters: `conflict`, unlike `fault`, stands for a state that running again
    // resolves.
    if (db_->changes() != 1)
      return std::unexpected(StoreError("another request with this key committed first", StoreError::Kind::conflict));
    return {};
  }

  // With a freshness limit, the condition that keeps only records stored
  // within it of now (before or after, for a clock that went back), adding
  // its bounds to `values`; a record without a time never meets it.
  static std::string fresh_only(const RecallRequest& request, std::string_view column, std::vector<Value>& values) {
    // Without a limit the query gets no condition and `values` stays as it was, so the number of
    // placeholders and values still match.
    if (!request.max_age_seconds) return {};
    const std::int64_t age = *request.max_age_seconds, now = request.now_seconds;
    // Both bounds are clamped before the arithmetic could overflow, which relies on the age not
    // being negative. With now 1000 and an age of 60 they are 940 and 1060. They go in as lower
    // then upper, after the values already there, so the condition has to follow the query's other
    // placeholders.
    values.emplace_back(now < INT64_MIN + age ? INT64_MIN : now - age);
    values.emplace_back(now > INT64_MAX - age ? INT64_MAX : now + age);
    return " AND " + std::string(column) + " BETWEEN CAST(? AS BIGINT) AND CAST(? AS BIGINT)";
  }

  // The candidates a recall chooses among: with a listing id only its
  // publisher's record, else every publisher's with its listing if any.
  Result<std::vector<RecallCandidate>> candidates(const RecallRequest& request, RecallOutcome& outcome) {
    std::vector<RecallCandidate> found;
    if (request.listing_id) {
      auto rows = db_->query(std::string(kListingColumns) + " WHERE id = ?", {*request.listing_id});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) {
        // The reason is left in `outcome` and the list stays empty, so recall_steps has nothing to
        // choose and returns the outcome with this kind.
        outcome.kind = RecallOutcome::Kind::unknown_listing;
        return found;
      }
      const Listing listing = listing_of((*rows)[0]);
      // A listing sells one schema id under one model. The mismatched listing is handed back so
      // that the reply can say what it does cover.
      if (listing.schema_id != request.schema_id || listing.model != request.model) {
        outcome.kind = RecallOutcome::Kind::listing_mismatch;
        outcome.listing = listing;
        return found;
      }
      std::vector<Value> values{listing.publisher, request.fingerprint, request.model, request.schema_id};
      auto records = db_->query("SELECT answers, confidence, created_at_seconds FROM decisions WHERE publisher = ? "
                                "AND fingerprint = ? AND model = ? AND schema_id = ?" +
                                    fresh_only(request, "created_at_seconds", values),
                                values);
      if (!records) return std::unexpected(records.error());
      for (const Row& row : *records)
        found.push_back({listing.publisher, text(row[0]), real(row[1]), listing, optional_integer(row[2])});
      return found;
    }
    std::vector<Value> values{request.fingerprint, request.model, request.schema_id};
    const std::string fresh = fresh_only(request, "d.created_at_seconds", values);
    // The LEFT JOIN keeps records whose publisher has no listing for them; their listing columns
    // come back NULL. Ordering by publisher gives choose_record the candidates in a steady order.
    auto records = db_->query(
        "SELECT d.publisher, d.answers, d.confidence, l.id, l.price_micros, l.recalls, l.earned_micros, "
        "d.created_at_seconds FROM decisions d LEFT JOIN listings l ON l.publisher = d.publisher "
        "AND l.schema_id = d.schema_id AND l.model = d.model WHERE d.fingerprint = ? AND d.model = ? "
        "AND d.schema_id = ?" + fresh + " ORDER BY d.publisher",
        values);
    if (!records) return std::unexpected(records.error());
    for (const Row& row : *records) {
      RecallCandidate candidate{text(row[0]), text(row[1]), real(row[2]), std::nullopt, optional_integer(row[7])};
      // A text id shows that the join found a listing; NULL leaves the candidate without one.
      if (std::holds_alternative<std::string>(row[3])) {
        candidate.listing = Listing{text(row[3]), request.schema_id, request.model, text(row[0]),
                                    integer(row[4]), integer(row[5]), integer(row[6])};
      }
      found.push_back(std::move(candidate));
    }
    return found;
  }

  // With `charging` false only reads, and answers nothing (nullopt) when the
  // recall may have to be charged: then it runs again as a write, which
  // locks both wallets and the listing and reads the price again under the
  // listing's lock.
  Result<std::optional<RecallOutcome>> recall_steps(const RecallRequest& request, bool charging) {
    RecallOutcome outcome;
    if (charging && request.reply_key) {
      // A request with the same key that charged meanwhile kept its reply,
      // which is the answer.
      auto kept = read_kept_reply(request.caller, request.reply_key->key, request.reply_key->now);
      if (!kept) return std::unexpected(kept.error());
      if (*kept) {
        outcome.kept = std::move(*kept);
        return outcome;
      }
    }
    // The write pass searches and chooses anew, since records and listings may have changed after
    // the read pass.
    auto found = candidates(request, outcome);
    if (!found) return std::unexpected(found.error());
    const RecallChoice choice = choose_record(request.caller, *found);
    // The kind is whatever candidates left in the outcome, so an unknown or mismatched listing
    // also leaves by this way.
    if (choice.kind == RecallChoice::Kind::miss) return outcome;
    const RecallCandidate& chosen = (*found)[choice.index];
    outcome.answers = chosen.answers;
    outcome.confidence = chosen.confidence;
    outcome.publisher = chosen.publisher;
    outcome.listing = chosen.listing;
    outcome.created_at_seconds = chosen.created_at_seconds;
    // Naming a listing is what lets a recall be charged, so a priced record with a listing id is
    // the one case handed on to the write pass.
    if (choice.kind == RecallChoice::Kind::priced && request.listing_id && !charging)
      return std::optional<RecallOutcome>{};
    // Without a listing id nothing is charged: the caller learns the listing and its own balance,
    // and can ask again naming the listing. This is settled in the read pass.
    if (choice.kind == RecallChoice::Kind::priced && !request.listing_id) {
      auto balance = db_->query("SELECT balance_micros FROM accounts WHERE id = ?", {request.caller});
      if (!balance) return std::unexpected(balance.error());
      outcome.kind = RecallOutcome::Kind::payment_required;
      outcome.short_of = RecallOutcome::Short::listing;
      outcome.balance_micros = balance->empty() ? 0 : integer((*balance)[0][0]);
      return outcome;
    }
    outcome.kind = RecallOutcome::Kind::hit;
    if (choice.kind == RecallChoice::Kind::priced) {
      auto charged = charge(request, *chosen.listing, outcome);
      if (!charged) return std::unexpected(charged.error());
      // charge may have turned the hit into payment_required or earnings_full. No money moved
      // then, so no reply is kept and the same key can be used again.
      if (outcome.kind != RecallOutcome::Kind::hit) return outcome;
    }
    // Replies are kept for recalls that cost something, because repeating a free one moves no
    // money. Keeping it in the charge's transaction ties the two together: a reply under the key
    // means that the charge was made.
    if (outcome.charged_micros > 0 && request.reply_key) {
      if (auto kept = keep_reply(request.caller, *request.reply_key, request.reply_key->recall_reply(outcome)); !kept)
        return std::unexpected(kept.error());
    }
    return outcome;
  }

  // Moves the listing's price from the caller's wallet to its publisher's
  // earnings and counts the paid hit, or says in `outcome` why not.
  Result<void> charge(const RecallRequest& request, Listing listing, RecallOutcome& outcome) {
    // Both wallets are locked in id order, so two buyers who sell to each
    // other never wait on each other; then the listing.
    auto locked = db_->query(
        "SELECT id, balance_micros, earned_micros, charged_micros FROM accounts WHERE id IN (?, ?) ORDER BY id" +
            std::string(db_->row_lock()),
        {request.caller, listing.publisher});
    if (!locked) return std::unexpected(locked.error());
    std::int64_t balance = 0, spent = 0, earned = 0;
    // Two separate tests and not an else, so a single row fills both sides if caller and publisher
    // are the same account. An account without a row counts as 0.
    for (const Row& row : *locked) {
      if (text(row[0]) == request.caller) balance = integer(row[1]), spent = integer(row[3]);
      if (text(row[0]) == listing.publisher) earned = integer(row[2]);
    }
    auto priced = db_->query("SELECT price_micros, earned_micros FROM listings WHERE id = ?" +
                                 std::string(db_->row_lock()),
                             {listing.id});
    if (!priced) return std::unexpected(priced.error());
    // The price seen while choosing may be out of date, so the locked row replaces it. If the
    // listing has no row any more, the values from the search stand.
    if (!priced->empty()) {
      listing.price_micros = integer((*priced)[0][0]);
      listing.earned_micros = integer((*priced)[0][1]);
    }
    outcome.listing = listing;
    const std::int64_t price = listing.price_micros;
    outcome.kind = RecallOutcome::Kind::hit;
    outcome.charged_micros = 0;
    if (price == 0) return {};  // the price went to 0 meanwhile: a free hit
    // A refusal returns before any update, with the balance read under the lock.
    if (auto refused = payment_refusal(request, price, balance)) {
      outcome.kind = RecallOutcome::Kind::payment_required;
      outcome.short_of = *refused;
      outcome.balance_micros = balance;
      return {};
    }
    // These are the three running totals the updates below add the price to: the publisher's
    // earnings, the listing's earnings and the caller's spending. They are checked before the
    // first write, so this refusal leaves nothing half done.
    if (!sums_hold(price, {earned, listing.earned_micros, spent})) {
      outcome.kind = RecallOutcome::Kind::earnings_full;
      return {};
    }
    // With a price of 30 and a balance of 100, the wallet falls to 70, the publisher's and the
    // listing's earnings each rise by 30, and one charge of 30 is recorded. The charge row is also
    // what kBoughtBy later finds as proof of purchase. Leaving out one step would break the sums
    // in money_totals or the usage figures.
    const std::vector<std::pair<const char*, std::vector<Value>>> steps{
        {"UPDATE accounts SET balance_micros = balance_micros - ? WHERE id = ?", {price, request.caller}},
        {"UPDATE accounts SET earned_micros = earned_micros + ?, recalls_sold = recalls_sold + 1 WHERE id = ?",
         {price, listing.publisher}},
        {"UPDATE listings SET recalls = recalls + 1, earned_micros = earned_micros + ? WHERE id = ?",
         {price, listing.id}},
        {"INSERT INTO charges (caller, publisher, listing_id, fingerprint, micros) VALUES (?, ?, ?, ?, ?)",
         {request.caller, listing.publisher, listing.id, request.fingerprint, price}},
        {"UPDATE accounts SET recalls = recalls + 1, hits = hits + 1, charged_micros = charged_micros + ? WHERE id = ?",
         {price, request.caller}}};
    for (const auto& [sql, values] : steps) {
      if (auto done = db_->query(sql, values); !done) return std::unexpected(done.error());
    }
    // Tells the caller that this recall and hit are already in the accounts table; adding them
    // through add_usage too would count them twice.
    outcome.usage_counted = true;
    outcome.charged_micros = price;
    return {};
  }

  std::unique_ptr<Connection> db_;
};

}  // namespace

// The store is handed out once its tables are up to date, so its methods can rely on them. On
// failure the store and the connection it owns are destroyed, and the error text starts with the
// database's description to show which one failed.
std::expected<std::unique_ptr<Store>, std::string> open_catalogue(std::unique_ptr<Connection> connection) {
  auto store = std::make_unique<CatalogueStore>(std::move(connection));
  if (auto ready = store->migrate(); !ready) return std::unexpected(store->description() + ": " + ready.error().text);
  return store;
}

}  // namespace orvex::hub::sql
