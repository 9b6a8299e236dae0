#include "hub/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "hub/sql.h"

namespace orvex::hub {
namespace {

constexpr int kBusyTimeoutMillis = 10'000;
constexpr int kMaxAttempts = 20;

// Busy, locked, full or unreadable for now: worth trying again; a change the
// tables' rules refuse; anything else is a fault.
StoreError::Kind kind_of(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
    case SQLITE_READONLY: return StoreError::Kind::unavailable;
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH: return StoreError::Kind::refused;
    default: return StoreError::Kind::fault;
  }
}

// An open database handle and the statements prepared on it, each prepared
// once and then run with its parameters bound.
class Handle {
 public:
  explicit Handle(sqlite3* db) : db_(db) {}
  ~Handle() {
    for (auto& [text, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  sqlite3* db() const { return db_; }

  sql::Result<sqlite3_stmt*> statement(std::string_view text) {
    const std::string key(text);
    if (auto found = statements_.find(key); found != statements_.end()) return found->second;
    sqlite3_stmt* prepared = nullptr;
    const int rc = sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT,
                                      &prepared, nullptr);
    if (rc != SQLITE_OK)
      return std::unexpected(StoreError(std::string("sqlite prepare: ") + sqlite3_errmsg(db_), kind_of(rc)));
    statements_.emplace(key, prepared);
    return prepared;
  }

  sql::Result<void> script(std::string_view text) {
    char* message = nullptr;
    const std::string statements(text);
    const int rc = sqlite3_exec(db_, statements.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      std::string said = message ? message : "unknown error";
      sqlite3_free(message);
      return std::unexpected(StoreError("sqlite: " + said, kind_of(rc)));
    }
    return {};
  }

  // The settings every handle of the store runs with.
  sql::Result<void> prepare() {
    sqlite3_busy_timeout(db_, kBusyTimeoutMillis);
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON",
                               "PRAGMA cell_size_check=ON"}) {
      if (auto done = script(pragma); !done) return done;
    }
    return {};
  }

 private:
  sqlite3* db_;
  // Keyed by the full SQL text. The statements belong to db_ and must be finalized before it
  // closes.
  std::map<std::string, sqlite3_stmt*> statements_;
};

std::expected<std::unique_ptr<Handle>, std::string> open_handle(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    std::string error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return std::unexpected("cannot open " + path.string() + ": " + error);
  }
  auto handle = std::make_unique<Handle>(db);
  if (auto ready = handle->prepare(); !ready) return std::unexpected(path.string() + ": " + ready.error().text);
  return handle;
}

// The one handle of this process that writes to a database file, shared by
// every connection to that file. SQLite lets one transaction at a time write
// anyway; taking turns here means a waiting write starts the moment the last
// one commits (SQLite's own busy wait sleeps between tries), and the handle's
// page cache stays valid from one write to the next, since no other handle
// of this process changes the file (SQLite drops a handle's whole cache when
// it finds the file changed through another one).
struct Writer {
  std::mutex turn;
  std::unique_ptr<Handle> handle;  // used only while holding `turn`
};

std::expected<std::shared_ptr<Writer>, std::string> writer_for(const std::filesystem::path& path) {
  static std::mutex mutex;
  // By the file's canonical path; a writer lives while a connection holds it.
  static std::map<std::string, std::weak_ptr<Writer>> writers;  // guarded by mutex
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return std::unexpected("cannot open " + path.string() + ": " + error.message());
  std::lock_guard lock(mutex);
  if (auto found = writers.find(canonical.string()); found != writers.end()) {
    if (auto writer = found->second.lock()) return writer;
  }
  auto handle = open_handle(path);
  if (!handle) return std::unexpected(handle.error());
  auto writer = std::make_shared<Writer>();
  writer->handle = std::move(*handle);
  std::erase_if(writers, [](const auto& entry) { return entry.second.expired(); });
  writers[canonical.string()] = writer;
  return writer;
}

class SqliteConnection final : public sql::Connection {
 public:
  // Reads run on `reader`, a handle of this connection's own; writes on the
  // file's shared writer, in turn.
  SqliteConnection(std::unique_ptr<Handle> reader, std::shared_ptr<Writer> writer, std::string path)
      : reader_(std::move(reader)), writer_(std::move(writer)), active_(reader_.get()), path_(std::move(path)) {}

  std::string description() const override { return "sqlite " + path_; }

  sql::Result<sql::Rows> query(std::string_view text, const std::vector<sql::Value>& values) override {
    auto prepared = active_->statement(text);
    if (!prepared) return std::unexpected(prepared.error());
    sqlite3_stmt* s = *prepared;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto bound = bind(s, static_cast<int>(i + 1), values[i]); !bound) return std::unexpected(bound.error());
    }
    sql::Rows rows;
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        StoreError error = failure("sqlite step", rc);
        sqlite3_reset(s);
        return std::unexpected(error);
      }
      rows.push_back(row_of(s));
    }
    sqlite3_reset(s);
    changes_ = sqlite3_changes64(active_->db());
    return rows;
  }

  sql::Result<std::vector<sql::Answer>> query_all(const std::vector<sql::Statement>& statements) override {
    std::vector<sql::Answer> answers;
    for (const sql::Statement& statement : statements) {
      auto rows = query(statement.sql, statement.values);
      if (!rows) return std::unexpected(rows.error());
      answers.push_back({std::move(*rows), changes_});
    }
    return answers;
  }

  sql::Result<void> script(std::string_view text) override { return active_->script(text); }

  std::int64_t changes() const override { return changes_; }

  // A write takes this process's turn, then runs inside BEGIN IMMEDIATE,
  // which takes the database's write lock first (waiting for it up to the
  // busy time-out, for another process's write), so a transaction never
  // fails half way for another writer.
  sql::Result<void> run(sql::Access access, const std::function<sql::Result<void>()>& work) override {
    if (access == sql::Access::read) {
      for (int attempt = 1;; ++attempt) {
        auto done = work();
        if (done || done.error().kind != StoreError::Kind::conflict || attempt == kMaxAttempts) return done;
      }
    }
    std::lock_guard turn(writer_->turn);
    active_ = writer_->handle.get();
    struct BackToReader {
      SqliteConnection& connection;
      ~BackToReader() { connection.active_ = connection.reader_.get(); }
    } back{*this};
    for (int attempt = 1;; ++attempt) {
      if (auto begun = query("BEGIN IMMEDIATE", {}); !begun) return std::unexpected(begun.error());
      auto done = work();
      if (done) {
        if (auto committed = query("COMMIT", {}); committed) return {};
        else done = std::unexpected(committed.error());
      }
      query("ROLLBACK", {});
      if (done.error().kind != StoreError::Kind::conflict || attempt == kMaxAttempts) return done;
    }
  }

  std::string_view row_lock() const override { return ""; }
  std::string_view serial_key() const override { return "INTEGER PRIMARY KEY"; }
  // CURRENT_TIMESTAMP writes UTC text, which strftime reads as it is.
  std::string utc_day(std::string_view column) const override {
    return "strftime('%Y-%m-%d', " + std::string(column) + ")";
  }
  std::string utc_moment(std::string_view column) const override {
    return "strftime('%Y-%m-%dT%H:%M:%SZ', " + std::string(column) + ")";
  }
  sql::Result<void> lock_for_migration() override { return {}; }  // BEGIN IMMEDIATE holds the database

 private:
  StoreError failure(const std::string& what, int code) const {
    return StoreError(what + ": " + sqlite3_errmsg(active_->db()), kind_of(code));
  }

  sql::Result<void> bind(sqlite3_stmt* s, int index, const sql::Value& value) {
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
    if (rc != SQLITE_OK) return std::unexpected(failure("sqlite bind", rc));
    return {};
  }

  static sql::Row row_of(sqlite3_stmt* s) {
    sql::Row row;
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
    return row;
  }

  std::unique_ptr<Handle> reader_;
  std::shared_ptr<Writer> writer_;
  Handle* active_;  // the writer's handle during a write, else reader_
  std::string path_;
  std::int64_t changes_ = 0;
};

// The only descriptor of the store's files this process ever opens outside
// SQLite, and only to make a file that did not exist: closing any descriptor
// of a file drops every POSIX lock the process holds on it, the locks of its
// SQLite connections included, after which another process would take the
// database for unused and checkpoint away the WAL this one still writes to.
// O_EXCL never opens an existing file, so no connection's locks are at stake.
// SQLite gives the WAL and shared-memory files the database file's mode.
std::expected<void, std::string> create_owner_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::expected<std::unique_ptr<Store>, std::string> open_sqlite_store(const std::filesystem::path& path,
                                                                     StoreCreation creation) {
  if (creation == StoreCreation::allowed) {
    // The file holds key digests and money: owner-only from its first byte.
    if (auto created = create_owner_only(path); !created) return std::unexpected(created.error());
  } else {
    std::error_code error;
    if (!std::filesystem::exists(path, error))
      return std::unexpected("no catalogue database at " + path.string() +
                             " — check the path, or create it with `orvex-hub serve` or `--create`");
  }
  auto reader = open_handle(path);
  if (!reader) return std::unexpected(reader.error());
  auto writer = writer_for(path);
  if (!writer) return std::unexpected(writer.error());
  auto connection = std::make_unique<SqliteConnection>(std::move(*reader), std::move(*writer), path.string());
  return sql::open_catalogue(std::move(connection));
}

}  // namespace orvex::hub
