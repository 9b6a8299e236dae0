#include "hub/postgres_store.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "hub/sql.h"

namespace orvex::hub {
namespace {

// Any fixed number: the advisory lock that lets one process at a time migrate the tables.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7310460221)";
// Bounds the reruns in transaction; when the last one also loses its race, the caller gets that
// error.
constexpr int kMaxAttempts = 20;

// Column types read as numbers (the others as text).
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

// A lost lock race runs again; a lost connection, a server out of room or
// shutting down is worth trying again later; data or a constraint the
// database refuses is the request's; anything else is a fault.
StoreError::Kind kind_of(const std::string& state) {
  if (state == "40001" || state == "40P01") return StoreError::Kind::conflict;
  const std::string family = state.substr(0, 2);
  if (state.empty() || family == "08" || family == "53" || family == "57" || family == "58" || family == "40")
    return StoreError::Kind::unavailable;
  if (family == "22" || family == "23") return StoreError::Kind::refused;
  return StoreError::Kind::fault;
}

// The parameter text of a value; a null is sent as no text at all.
std::string param_text(const sql::Value& value) {
  if (const auto* t = std::get_if<std::string>(&value)) return *t;
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&value)) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, *d).ptr;
    return std::string(buffer, end);
  }
  return {};
}

sql::Value cell(PGresult* result, int r, int c) {
  if (PQgetisnull(result, r, c)) return nullptr;
  std::string text(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c)));
  const Oid type = PQftype(result, c);
  if (type == kInt8 || type == kInt2 || type == kInt4 || type == kNumeric) {
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc() && end == text.data() + text.size()) return number;
    if (type != kNumeric) return text;
  }
  if (type == kFloat4 || type == kFloat8 || type == kNumeric) return std::strtod(text.c_str(), nullptr);
  return text;
}

// `?` parameters as PostgreSQL's $1, $2, … (the catalogue's statements hold
// no `?` inside quotes).
std::string numbered(std::string_view text) {
  std::string out;
  int next = 0;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) {
      out += "$" + std::to_string(++next);
    } else {
      out += c;
    }
  }
  return out;
}

// A statement's parameters as libpq takes them: text, or no text for null.
class Params {
 public:
  explicit Params(const std::vector<sql::Value>& values) {
    texts_.reserve(values.size());
    for (const auto& value : values) texts_.push_back(param_text(value));
    for (std::size_t i = 0; i < values.size(); ++i)
      pointers_.push_back(std::holds_alternative<std::nullptr_t>(values[i]) ? nullptr : texts_[i].c_str());
  }
  int count() const { return static_cast<int>(pointers_.size()); }
  const char* const* pointers() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> pointers_;
};

class PostgresConnection final : public sql::Connection {
 public:
  explicit PostgresConnection(PGconn* connection) : connection_(connection) {}
  ~PostgresConnection() override { PQfinish(connection_); }

  // Names user, host, port and database but not the password, so the text can be shown in the
  // server's banner or logs without it.
  std::string description() const override {
    const char* user = PQuser(connection_);
    const char* host = PQhost(connection_);
    const char* port = PQport(connection_);
    const char* db = PQdb(connection_);
    return std::string("postgresql ") + (user ? user : "") + "@" + (host ? host : "") + ":" + (port ? port : "") +
           "/" + (db ? db : "");
  }

  sql::Result<sql::Rows> query(std::string_view text, const std::vector<sql::Value>& values) override {
    auto name = prepared_name(text);
    if (!name) return std::unexpected(name.error());
    const Params params(values);
    PGresult* result = PQexecPrepared(connection_, name->c_str(), params.count(), params.pointers(), nullptr,
                                      nullptr, 0);
    auto answer = answer_of(result);
    PQclear(result);
    if (!answer) return std::unexpected(answer.error());
    changes_ = answer->changes;
    return std::move(answer->rows);
  }

  // In one pipeline: every statement is sent before any answer is read.
  sql::Result<std::vector<sql::Answer>> query_all(const std::vector<sql::Statement>& statements) override {
    std::vector<std::string> names;
    for (const sql::Statement& statement : statements) {
      auto name = prepared_name(statement.sql);  // prepared before the pipeline, which cannot wait for it
      if (!name) return std::unexpected(name.error());
      names.push_back(std::move(*name));
    }
    if (PQenterPipelineMode(connection_) != 1) return std::unexpected(StoreError("postgresql: " + error_text()));
    std::size_t sent = 0;
    for (; sent < statements.size(); ++sent) {
      const Params params(statements[sent].values);
      if (PQsendQueryPrepared(connection_, names[sent].c_str(), params.count(), params.pointers(), nullptr, nullptr,
                              0) != 1)
        break;
    }
    std::optional<StoreError> failure;
    if (sent < statements.size()) failure = StoreError("postgresql: " + error_text());
    if (PQpipelineSync(connection_) != 1 && !failure) failure = StoreError("postgresql: " + error_text());
    std::vector<sql::Answer> answers;
    for (std::size_t i = 0; i < sent; ++i) {
      PGresult* result = PQgetResult(connection_);
      if (result == nullptr) {
        if (!failure) failure = StoreError("postgresql: " + error_text());
        break;
      }
      auto answer = answer_of(result);
      PQclear(result);
      while (PGresult* rest = PQgetResult(connection_)) PQclear(rest);  // the end of this statement's results
      if (!answer && !failure) failure = answer.error();
      if (answer) answers.push_back(std::move(*answer));
    }
    // Up to the pipeline's end, then out of pipeline mode.
    for (int nulls = 0; nulls < 2;) {
      PGresult* result = PQgetResult(connection_);
      if (result == nullptr) {
        ++nulls;
        continue;
      }
      const bool synced = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
      PQclear(result);
      if (synced) break;
    }
    if (PQexitPipelineMode(connection_) != 1 && !failure) failure = StoreError("postgresql: " + error_text());
    if (failure) return std::unexpected(*failure);
    if (!answers.empty()) changes_ = answers.back().changes;
    return answers;
  }

  sql::Result<void> script(std::string_view text) override {
    PGresult* result = PQexec(connection_, std::string(text).c_str());
    auto failed = failure_of(result);
    PQclear(result);
    if (failed) return std::unexpected(*failed);
    return {};
  }

  std::int64_t changes() const override { return changes_; }

  // A connection the server dropped is opened again before the next
  // operation, never in the middle of one: a write whose COMMIT may have
  // reached the server is not run twice.
  sql::Result<void> run(sql::Access access, const std::function<sql::Result<void>()>& work) override {
    for (int attempt = 1;; ++attempt) {
      if (PQstatus(connection_) != CONNECTION_OK) {
        PQreset(connection_);
        prepared_.clear();  // a new session knows none of them
      }
      if (PQstatus(connection_) != CONNECTION_OK) return std::unexpected(StoreError("postgresql: " + error_text()));
      if (access == sql::Access::write) {
        if (auto begun = script("BEGIN"); !begun) return begun;
      }
      auto done = work();
      if (done && access == sql::Access::write) {
        if (auto committed = script("COMMIT"); !committed) done = committed;
      }
      if (done) return done;
      if (access == sql::Access::write) script("ROLLBACK");
      if (done.error().kind != StoreError::Kind::conflict || attempt == kMaxAttempts) return done;
    }
  }

  std::string_view row_lock() const override { return " FOR UPDATE"; }
  std::string_view serial_key() const override { return "BIGSERIAL PRIMARY KEY"; }
  sql::Result<void> lock_for_migration() override {
    auto locked = query(kMigrationLock, {});
    if (!locked) return std::unexpected(locked.error());
    return {};
  }

 private:
  std::string error_text() const {
    std::string text = PQerrorMessage(connection_);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  sql::Result<sql::Answer> answer_of(PGresult* result) const {
    if (auto failed = failure_of(result)) return std::unexpected(*failed);
    sql::Answer answer;
    const int count = PQntuples(result);
    const int columns = PQnfields(result);
    for (int r = 0; r < count; ++r) {
      sql::Row row;
      for (int c = 0; c < columns; ++c) row.push_back(cell(result, r, c));
      answer.rows.push_back(std::move(row));
    }
    const char* changed = PQcmdTuples(result);
    answer.changes = changed && *changed ? std::atoll(changed) : 0;
    return answer;
  }

  std::optional<StoreError> failure_of(PGresult* result) const {
    const auto status = PQresultStatus(result);
    if (result && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) return std::nullopt;
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return StoreError("postgresql: " + error_text(), kind_of(state ? state : ""));
  }

  // Each statement is prepared once per connection (parsed and planned once),
  // then run with its parameters bound.
  sql::Result<std::string> prepared_name(std::string_view text) {
    const std::string key(text);
    if (auto found = prepared_.find(key); found != prepared_.end()) return found->second;
    std::string name = "s" + std::to_string(prepared_.size() + 1);
    PGresult* result = PQprepare(connection_, name.c_str(), numbered(text).c_str(), 0, nullptr);
    auto failed = failure_of(result);
    PQclear(result);
    if (failed) return std::unexpected(*failed);
    prepared_.emplace(key, name);
    return name;
  }

  PGconn* connection_;
  std::map<std::string, std::string> prepared_;  // statement text -> prepared name on this connection
  std::int64_t changes_ = 0;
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
  return sql::open_catalogue(std::make_unique<PostgresConnection>(connection));
}

}  // namespace orvex::hub
