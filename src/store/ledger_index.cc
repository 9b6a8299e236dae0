#include "store/ledger_index.h"

#include "store/history.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <system_error>
#include <vector>

namespace orvex {
namespace {

// Marks a database as this program's index (PRAGMA application_id).
constexpr int kApplicationId = 0x6f727678;  // "orvx"
// Another process may hold the write lock for a whole rebuild of a large
// ledger; a writer waits this long for it before giving up on the index.
constexpr int kBusyMilliseconds = 60'000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS coverage(id INTEGER PRIMARY KEY CHECK(id = 1), version INTEGER NOT NULL,"
    " device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL,"
    " changed INTEGER NOT NULL, covered INTEGER NOT NULL, hits INTEGER NOT NULL, misses INTEGER NOT NULL,"
    " ops INTEGER NOT NULL, generation INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS counts(id INTEGER PRIMARY KEY CHECK(id IN (1, 2)), records INTEGER NOT NULL,"
    " schemas INTEGER NOT NULL);"
    // Hits, misses and new decisions per hour and schema id (misses under
    // the empty id): one set only, so a rewrite's swap of sets carries it.
    "CREATE TABLE IF NOT EXISTS history(hour INTEGER NOT NULL, schema_id BLOB NOT NULL, hits INTEGER NOT NULL,"
    " misses INTEGER NOT NULL, puts INTEGER NOT NULL, PRIMARY KEY(hour, schema_id)) WITHOUT ROWID;"
    // Changes whenever an hour before the current one changes (a rebuild, a
    // line dated in the past), so that a reader may keep the hours before
    // this one while it stays. Starts anywhere: a new table is a new history.
    "CREATE TABLE IF NOT EXISTS history_epoch(id INTEGER PRIMARY KEY CHECK(id = 1), epoch INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO history_epoch VALUES(1, abs(random() / 2));";
// The entry tables, made for either set (see sql_for).
constexpr const char* kEntryTables =
    "CREATE TABLE IF NOT EXISTS @records(fingerprint BLOB PRIMARY KEY, offset INTEGER NOT NULL,"
    " length INTEGER NOT NULL, hits INTEGER NOT NULL, last_hit_at BLOB, schema_id BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS @schemas(key BLOB PRIMARY KEY, offset INTEGER NOT NULL, length INTEGER NOT NULL)"
    " WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS @tallies(schema_id BLOB PRIMARY KEY, decisions INTEGER NOT NULL,"
    " hits INTEGER NOT NULL) WITHOUT ROWID;";

constexpr const char* kDropAll =
    "DROP TABLE IF EXISTS coverage; DROP TABLE IF EXISTS counts; DROP TABLE IF EXISTS records;"
    " DROP TABLE IF EXISTS schemas; DROP TABLE IF EXISTS tallies; DROP TABLE IF EXISTS records_next;"
    " DROP TABLE IF EXISTS schemas_next; DROP TABLE IF EXISTS tallies_next; DROP TABLE IF EXISTS records_old;"
    " DROP TABLE IF EXISTS schemas_old; DROP TABLE IF EXISTS tallies_old; DROP TABLE IF EXISTS history;"
    " DROP TABLE IF EXISTS history_epoch;";

// Tables a rewrite beside the owner leaves behind: the set it was building
// (a killed server) and the set it replaced. Emptied a batch at a time.
constexpr std::pair<const char*, const char*> kLeftovers[] = {
    {"records_old", "fingerprint"}, {"schemas_old", "key"}, {"tallies_old", "schema_id"},
    {"records_next", "fingerprint"}, {"schemas_next", "key"}, {"tallies_next", "schema_id"},
};
// Rows removed from a leftover table per transaction, so that the writers
// of the live set never wait long for the write lock.
constexpr int kDrainBatch = 512;
// A thread that writes batch after batch copies the WAL into the file after
// this many (see checkpoint()).
constexpr int kCheckpointEvery = 8;

enum Statement {
  kBegin,
  kBeginWrite,
  kCommit,
  kRollback,
  kGetCoverage,
  kSetCoverage,
  kGetCounts,
  kSetCounts,
  kGetRecord,
  kInsertRecord,
  kUpdateRecord,
  kGetSchema,
  kInsertSchema,
  kUpdateSchema,
  kGetTally,
  kPutTally,
  kDropTally,
  kAddTallyHits,
  kAllRecords,
  kAllSchemas,
  kAllTallies,
  kClearRecords,
  kClearSchemas,
  kClearTallies,
  kClearCoverage,
  kAddHistory,
  kHistoryFrom,
  kClearHistory,
  kBumpHistoryEpoch,
  kGetHistoryEpoch,
  kRemoveRecord,
  kStatementCount,
};

constexpr const char* kStatements[kStatementCount] = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT version, device, inode, size, modified, changed, covered, hits, misses, ops, generation FROM coverage"
    " WHERE id = 1",
    "INSERT OR REPLACE INTO coverage VALUES(1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "SELECT records, schemas FROM counts WHERE id = @set",
    "INSERT OR REPLACE INTO counts VALUES(@set, ?, ?)",
    "SELECT offset, length, hits, last_hit_at, schema_id FROM @records WHERE fingerprint = ?",
    "INSERT OR IGNORE INTO @records VALUES(?, ?, ?, ?, ?, ?)",
    "UPDATE @records SET offset = ?2, length = ?3, hits = ?4, last_hit_at = ?5, schema_id = ?6 WHERE fingerprint = ?1",
    "SELECT offset, length FROM @schemas WHERE key = ?",
    "INSERT OR IGNORE INTO @schemas VALUES(?, ?, ?)",
    "UPDATE @schemas SET offset = ?2, length = ?3 WHERE key = ?1",
    "SELECT decisions, hits FROM @tallies WHERE schema_id = ?",
    "INSERT OR REPLACE INTO @tallies VALUES(?, ?, ?)",
    "DELETE FROM @tallies WHERE schema_id = ?",
    "UPDATE @tallies SET hits = hits + ?2 WHERE schema_id = ?1",
    "SELECT fingerprint, offset, length, hits, last_hit_at, schema_id FROM @records ORDER BY fingerprint",
    "SELECT key, offset, length FROM @schemas ORDER BY key",
    "SELECT schema_id, decisions, hits FROM @tallies ORDER BY schema_id",
    "DELETE FROM @records",
    "DELETE FROM @schemas",
    "DELETE FROM @tallies",
    "DELETE FROM coverage",
    "INSERT INTO history VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(hour, schema_id) DO UPDATE SET"
    " hits = hits + ?3, misses = misses + ?4, puts = puts + ?5",
    "SELECT hour, schema_id, hits, misses, puts FROM history WHERE hour >= ?1 AND hour <= ?2 ORDER BY hour, schema_id",
    "DELETE FROM history",
    "UPDATE history_epoch SET epoch = (epoch + 1) % 4611686018427387904 WHERE id = 1",
    "SELECT epoch FROM history_epoch WHERE id = 1",
    "DELETE FROM @records WHERE fingerprint = ?",
};

// Error codes that say the file is not a sound database, or not one this
// program wrote: it is set aside and rebuilt rather than given up on.
bool is_damage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT ||
         rc == SQLITE_IOERR_SHORT_READ;
}

IndexFault fault_of(int rc, sqlite3* db, const char* what) {
  std::string why = std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  return IndexFault{is_damage(rc) ? IndexFault::Kind::damaged : IndexFault::Kind::unusable, std::move(why)};
}

// Fingerprints and keys are bytes of any length, the empty text included: a
// zero-length blob needs a pointer that is not null (null binds SQL NULL).
void bind_bytes(sqlite3_stmt* statement, int at, std::string_view bytes) {
  static const char nothing = 0;
  sqlite3_bind_blob(statement, at, bytes.empty() ? &nothing : bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_STATIC);
}

void bind_u64(sqlite3_stmt* statement, int at, std::uint64_t value) {
  sqlite3_bind_int64(statement, at, static_cast<sqlite3_int64>(value));
}

// A column read back as it was written; false when it is of another type,
// which only a damaged file gives.
bool column_u64(sqlite3_stmt* statement, int at, std::uint64_t& value) {
  if (sqlite3_column_type(statement, at) != SQLITE_INTEGER) return false;
  value = static_cast<std::uint64_t>(sqlite3_column_int64(statement, at));
  return true;
}

bool column_bytes(sqlite3_stmt* statement, int at, std::string& value) {
  const int type = sqlite3_column_type(statement, at);
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) return false;
  const void* bytes = sqlite3_column_blob(statement, at);
  const int size = sqlite3_column_bytes(statement, at);
  value.assign(bytes != nullptr ? static_cast<const char*>(bytes) : "", static_cast<std::size_t>(size));
  return true;
}

// Resets a statement when it goes out of scope, so its read lock is let go
// and its bindings cannot leak into the next use.
struct Reset {
  sqlite3_stmt* statement;
  ~Reset() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int pragma_int(sqlite3* db, const char* sql, int& value) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    value = sqlite3_column_int(statement, 0);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  return rc;
}

// Waits for another writer: at first in steps of a tenth of a millisecond,
// since writers hold the lock briefly (a change, a batch of a rewrite's new
// index), then longer, up to kBusyMilliseconds in all. (SQLite's own timeout
// sleeps 1, 2, 5, 10 ms..., which made a change queued behind a one-ms batch
// wait eight.)
int wait_for_the_writer(void*, int attempt) {
  constexpr int kShortSteps = 50;  // 5 ms of 0.1 ms steps
  constexpr int kLongStepMs = 5;
  const int waited_ms = attempt < kShortSteps ? attempt / 10 : kShortSteps / 10 + (attempt - kShortSteps) * kLongStepMs;
  if (waited_ms >= kBusyMilliseconds) return 0;
  ::usleep(attempt < kShortSteps ? 100 : kLongStepMs * 1000);
  return 1;
}

// The SQL of a statement for one set of entry tables: @records, @schemas and
// @tallies name its tables, @set its row of counts.
std::string sql_for(std::string_view text, IndexTables tables) {
  const bool next = tables == IndexTables::next;
  std::string sql;
  sql.reserve(text.size() + 32);
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != '@') {
      sql += text[at++];
      continue;
    }
    std::size_t end = at + 1;
    while (end < text.size() && (std::isalpha(static_cast<unsigned char>(text[end])) != 0)) ++end;
    const std::string_view name = text.substr(at + 1, end - at - 1);
    if (name == "set") sql += next ? "2" : "1";
    else {
      sql += name;
      if (next) sql += "_next";
    }
    at = end;
  }
  return sql;
}

bool table_exists(sqlite3* db, const char* name) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?", -1, &statement,
                         nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC);
  const bool found = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return found;
}

// The first connection of every process reads the whole WAL back (the
// shared-memory index of it does not outlive the last connection), and a WAL
// that is checkpointed but never emptied only grows: each command is a new
// connection that sees every frame as new, so the checkpoint SQLite runs past
// 1000 pages would then come, with its syncs, on every write, and every
// command would read megabytes back. So a connection that closes with
// kCheckpointFrames pages or more in the WAL copies them into the database
// and cuts the WAL to nothing (~LedgerIndex). A long-lived connection (the
// server, a rewrite thread) checkpoints past WalState::due pages while it
// lives (SQLite's own default, or later for a server that has threads beside
// it do so) and empties the WAL when it closes.
constexpr int kCheckpointFrames = 32;

int note_wal_frames(void* wal, sqlite3* db, const char* schema, int frames) {
  auto& state = *static_cast<LedgerIndex::WalState*>(wal);
  state.frames = frames;
  if (frames >= state.due && state.checkpoints) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

}  // namespace

LedgerIndex::~LedgerIndex() {
  for (auto& set : statements_) {
    for (sqlite3_stmt* statement : set) sqlite3_finalize(statement);
  }
  if (db_ == nullptr) return;
  // (Looked at by name: a descriptor of it opened and closed here would drop
  // the locks SQLite holds on it.)
  struct stat wal {};
  const std::string wal_file = file_.string() + "-wal";
  const std::uint64_t keep = empties_whole_wal_at_close_ ? 0 : wal_limit_;
  const bool wal_too_large = ::stat(wal_file.c_str(), &wal) == 0 && static_cast<std::uint64_t>(wal.st_size) > keep;
  if (empties_wal_at_close_ && (wal_.frames >= kCheckpointFrames || wal_too_large)) {
    // A reader that holds the WAL meanwhile leaves it for a later close rather
    // than make this one wait; a checkpoint that could not finish loses nothing.
    sqlite3_busy_handler(db_, nullptr, nullptr);
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  sqlite3_close(db_);
}

std::uint64_t LedgerIndex::file_size() const {
  struct stat info {};
  return ::stat(file_.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void LedgerIndex::set_aside(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::path aside = file;
  aside += ".damaged";
  std::filesystem::rename(file, aside, ignored);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path beside = file;
    beside += suffix;
    std::filesystem::remove(beside, ignored);
  }
}

std::expected<std::unique_ptr<LedgerIndex>, IndexFault> LedgerIndex::open(const std::filesystem::path& file,
                                                                          std::uint32_t page_limit) {
  std::unique_ptr<LedgerIndex> index(new LedgerIndex);
  index->file_ = file;
  // One connection per thread: no locking inside SQLite is needed.
  int rc = sqlite3_open_v2(file.c_str(), &index->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(fault_of(rc, index->db_, "open"));
  sqlite3* db = index->db_;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, wait_for_the_writer, nullptr);
  // A command is one short connection. By default its close would checkpoint
  // the WAL into the database and delete the WAL file, syncing the disk
  // several times for a single recall; instead the WAL is kept between runs
  // and emptied once it holds kCheckpointFrames pages (note_wal_frames).
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_hook(db, note_wal_frames, &index->wal_);
  int persist_wal = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist_wal);
  // No memory mapping: a file cut short under a reader is an I/O error, not
  // SIGBUS. Cell sizes are checked on every page read: the file may come from
  // a backup, a sync tool or a failing disk.
  const std::string settings = "PRAGMA mmap_size = 0; PRAGMA cell_size_check = ON; PRAGMA synchronous = NORMAL;"
                               " PRAGMA journal_size_limit = " + std::to_string(kWalKeepBytes) + ";";
  rc = exec(db, settings.c_str());
  if (rc != SQLITE_OK) return std::unexpected(fault_of(rc, db, "settings"));
  if (page_limit > 0) {
    const std::string limit = "PRAGMA max_page_count = " + std::to_string(page_limit);
    if ((rc = exec(db, limit.c_str())) != SQLITE_OK) return std::unexpected(fault_of(rc, db, "settings"));
  }

  int application = 0;
  int version = 0;
  if ((rc = pragma_int(db, "PRAGMA application_id", application)) != SQLITE_OK ||
      (rc = pragma_int(db, "PRAGMA user_version", version)) != SQLITE_OK) {
    return std::unexpected(fault_of(rc, db, "header"));
  }
  if (application != kApplicationId || version != static_cast<int>(kIndexVersion)) {
    // A new file, or one of another version: made afresh under the write
    // lock, checked again there (another process may have just made it).
    int mode_rc = exec(db, "PRAGMA journal_mode = WAL");
    if (mode_rc != SQLITE_OK) return std::unexpected(fault_of(mode_rc, db, "journal mode"));
    if ((rc = exec(db, "BEGIN IMMEDIATE")) != SQLITE_OK) return std::unexpected(fault_of(rc, db, "begin"));
    if ((rc = pragma_int(db, "PRAGMA application_id", application)) == SQLITE_OK &&
        (rc = pragma_int(db, "PRAGMA user_version", version)) == SQLITE_OK) {
      int tables = 0;
      rc = pragma_int(db, "SELECT count(*) FROM sqlite_schema", tables);
      if (rc == SQLITE_OK && application != kApplicationId && tables > 0) {
        // Some other database took the index's name: not ours to empty.
        exec(db, "ROLLBACK");
        return std::unexpected(IndexFault{IndexFault::Kind::damaged, "not an index of this program"});
      }
      if (rc == SQLITE_OK && (application != kApplicationId || version != static_cast<int>(kIndexVersion))) {
        const std::string make = std::string(kDropAll) + kSchema + sql_for(kEntryTables, IndexTables::live) +
                                 "PRAGMA application_id = " +
                                 std::to_string(kApplicationId) +
                                 "; PRAGMA user_version = " + std::to_string(kIndexVersion) + ";";
        rc = exec(db, make.c_str());
      }
    }
    if (rc == SQLITE_OK) rc = exec(db, "COMMIT");
    if (rc != SQLITE_OK) {
      const IndexFault fault = fault_of(rc, db, "create");
      exec(db, "ROLLBACK");
      return std::unexpected(fault);
    }
  } else {
    // journal_mode is kept in the file; asking costs nothing.
    if ((rc = exec(db, "PRAGMA journal_mode = WAL")) != SQLITE_OK) return std::unexpected(fault_of(rc, db, "journal mode"));
    // Pages reach the file whole (a checkpoint writes a page at a time): a
    // file cut inside its last page reads the lost tail as zeros, where a
    // leaf keeps its cells, and would drop entries without a word.
    int page_size = 0;
    struct stat info {};
    if (pragma_int(db, "PRAGMA page_size", page_size) == SQLITE_OK && page_size > 0 &&
        ::stat(file.c_str(), &info) == 0 && info.st_size % page_size != 0) {
      return std::unexpected(IndexFault{IndexFault::Kind::damaged, "not a whole number of pages"});
    }
  }

  if (auto prepared = index->prepare(IndexTables::live); !prepared) return std::unexpected(prepared.error());
  return index;
}

std::expected<std::unique_ptr<LedgerIndex>, IndexFault> LedgerIndex::open_in_memory() {
  // SQLite's own name for a database that lives in the connection's memory.
  return open(":memory:", 0);
}

std::expected<void, IndexFault> LedgerIndex::prepare(IndexTables tables) {
  auto& set = statements_[static_cast<std::size_t>(tables)];
  if (!set.empty()) return {};
  set.assign(kStatementCount, nullptr);
  for (int which = 0; which < kStatementCount; ++which) {
    const std::string sql = sql_for(kStatements[which], tables);
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &set[which], nullptr);
    if (rc != SQLITE_OK) {
      // Our tables, but not as this version makes them: the schema is damaged.
      IndexFault fault = fault_of(rc, db_, "prepare");
      if ((rc & 0xff) == SQLITE_ERROR) fault.kind = IndexFault::Kind::damaged;
      for (sqlite3_stmt* statement : set) sqlite3_finalize(statement);
      set.clear();
      return std::unexpected(fault);
    }
  }
  return {};
}

sqlite3_stmt* LedgerIndex::statement(IndexTables tables, int which) {
  return statements_[static_cast<std::size_t>(tables)][static_cast<std::size_t>(which)];
}

std::expected<LedgerIndex::Txn, IndexFault> LedgerIndex::begin(bool write, IndexTables tables) {
  if (tables == IndexTables::next && !table_exists(db_, "records_next")) {
    // The set is made within the first transaction on it.
    const int rc = exec(db_, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return std::unexpected(fault_of(rc, db_, "begin"));
    const std::string make = sql_for(kEntryTables, IndexTables::next) + "DELETE FROM counts WHERE id = 2;";
    if (const int made = exec(db_, make.c_str()); made != SQLITE_OK) {
      const IndexFault fault = fault_of(made, db_, "make the next set");
      exec(db_, "ROLLBACK");
      return std::unexpected(fault);
    }
    if (auto prepared = prepare(tables); !prepared) {
      exec(db_, "ROLLBACK");
      return std::unexpected(prepared.error());
    }
    return Txn(this, true, tables);
  }
  if (auto prepared = prepare(tables); !prepared) return std::unexpected(prepared.error());
  sqlite3_stmt* begin = statement(IndexTables::live, write ? kBeginWrite : kBegin);
  const Reset reset{begin};
  const int rc = sqlite3_step(begin);
  if (rc != SQLITE_DONE) return std::unexpected(fault_of(rc, db_, "begin"));
  return Txn(this, write, tables);
}

void LedgerIndex::limit_wal(std::uint64_t bytes) {
  wal_limit_ = bytes;
  const std::string limit = "PRAGMA journal_size_limit = " + std::to_string(bytes);
  exec(db_, limit.c_str());
}

void LedgerIndex::checkpoint() {
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void LedgerIndex::forget_next_statements() {
  auto& set = statements_[static_cast<std::size_t>(IndexTables::next)];
  for (sqlite3_stmt* statement : set) sqlite3_finalize(statement);
  set.clear();
}

bool LedgerIndex::drain_leftovers(const std::function<bool()>& stop) {
  forget_next_statements();
  int batches = 0;
  for (const auto& [table, key] : kLeftovers) {
    if (!table_exists(db_, table)) continue;
    const std::string remove = std::string("DELETE FROM ") + table + " WHERE " + key + " IN (SELECT " + key +
                               " FROM " + table + " LIMIT " + std::to_string(kDrainBatch) + ")";
    for (;;) {
      if (stop()) return false;
      if (exec(db_, "BEGIN IMMEDIATE") != SQLITE_OK) return false;
      if (exec(db_, remove.c_str()) != SQLITE_OK) {
        exec(db_, "ROLLBACK");
        return false;
      }
      const int removed = sqlite3_changes(db_);
      if (removed == 0) {
        const std::string drop = std::string("DROP TABLE ") + table;
        if (exec(db_, drop.c_str()) != SQLITE_OK) {
          exec(db_, "ROLLBACK");
          return false;
        }
      }
      if (exec(db_, "COMMIT") != SQLITE_OK) {
        exec(db_, "ROLLBACK");
        return false;
      }
      if (removed == 0) break;
      if (++batches % kCheckpointEvery == 0) checkpoint();
    }
  }
  return true;
}

bool LedgerIndex::drop_leftovers() {
  forget_next_statements();
  std::string drop = "BEGIN IMMEDIATE;";
  for (const auto& [table, key] : kLeftovers) drop += std::string(" DROP TABLE IF EXISTS ") + table + ";";
  drop += " COMMIT;";
  if (exec(db_, drop.c_str()) == SQLITE_OK) return true;
  exec(db_, "ROLLBACK");
  return false;
}

LedgerIndex::Txn::Txn(Txn&& other) noexcept
    : index_(other.index_),
      write_(other.write_),
      tables_(other.tables_),
      open_(other.open_),
      fault_(std::move(other.fault_)),
      counts_loaded_(other.counts_loaded_),
      counts_changed_(other.counts_changed_),
      records_(other.records_),
      schemas_(other.schemas_) {
  other.open_ = false;
}

LedgerIndex::Txn::~Txn() {
  if (!open_) return;
  sqlite3_stmt* rollback = index_->statement(tables_, kRollback);
  sqlite3_step(rollback);
  sqlite3_reset(rollback);
}

void LedgerIndex::Txn::fail(IndexFault::Kind kind, std::string why) {
  if (!fault_) fault_ = IndexFault{kind, std::move(why)};
}

bool LedgerIndex::Txn::check(int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  if (!fault_) fault_ = fault_of(rc, index_->db_, what);
  return false;
}

std::expected<void, IndexFault> LedgerIndex::Txn::commit() {
  if (!open_) return unusable("no transaction");
  if (ok() && counts_changed_) {
    sqlite3_stmt* set = index_->statement(tables_, kSetCounts);
    const Reset reset{set};
    bind_u64(set, 1, records_);
    bind_u64(set, 2, schemas_);
    check(sqlite3_step(set), "counts");
  }
  if (!ok()) {
    sqlite3_stmt* rollback = index_->statement(tables_, kRollback);
    sqlite3_step(rollback);
    sqlite3_reset(rollback);
    open_ = false;
    return std::unexpected(*fault_);
  }
  sqlite3_stmt* commit = index_->statement(tables_, kCommit);
  const int rc = sqlite3_step(commit);
  sqlite3_reset(commit);
  if (rc != SQLITE_DONE) {
    const IndexFault fault = fault_of(rc, index_->db_, "commit");
    sqlite3_stmt* rollback = index_->statement(tables_, kRollback);
    sqlite3_step(rollback);
    sqlite3_reset(rollback);
    open_ = false;
    return std::unexpected(fault);
  }
  open_ = false;
  return {};
}

std::optional<IndexCoverage> LedgerIndex::Txn::coverage() {
  if (!ok()) return std::nullopt;
  sqlite3_stmt* get = index_->statement(tables_, kGetCoverage);
  const Reset reset{get};
  const int rc = sqlite3_step(get);
  if (rc == SQLITE_DONE || !check(rc, "coverage")) return std::nullopt;
  IndexCoverage coverage;
  std::uint64_t version = 0, modified = 0, changed = 0;
  if (!column_u64(get, 0, version) || !column_u64(get, 1, coverage.device) || !column_u64(get, 2, coverage.inode) ||
      !column_u64(get, 3, coverage.size) || !column_u64(get, 4, modified) || !column_u64(get, 5, changed) ||
      !column_u64(get, 6, coverage.covered) || !column_u64(get, 7, coverage.hits) ||
      !column_u64(get, 8, coverage.misses) || !column_u64(get, 9, coverage.ops) ||
      !column_u64(get, 10, coverage.generation) || coverage.covered > coverage.size) {
    fail(IndexFault::Kind::damaged, "coverage: malformed");
    return std::nullopt;
  }
  coverage.version = static_cast<std::uint32_t>(version);
  coverage.modified = static_cast<std::int64_t>(modified);
  coverage.changed = static_cast<std::int64_t>(changed);
  return coverage;
}

void LedgerIndex::Txn::set_coverage(const IndexCoverage& coverage) {
  if (!ok()) return;
  sqlite3_stmt* set = index_->statement(tables_, kSetCoverage);
  const Reset reset{set};
  bind_u64(set, 1, coverage.version);
  bind_u64(set, 2, coverage.device);
  bind_u64(set, 3, coverage.inode);
  bind_u64(set, 4, coverage.size);
  bind_u64(set, 5, static_cast<std::uint64_t>(coverage.modified));
  bind_u64(set, 6, static_cast<std::uint64_t>(coverage.changed));
  bind_u64(set, 7, coverage.covered);
  bind_u64(set, 8, coverage.hits);
  bind_u64(set, 9, coverage.misses);
  bind_u64(set, 10, coverage.ops);
  bind_u64(set, 11, coverage.generation);
  check(sqlite3_step(set), "set coverage");
}

bool LedgerIndex::Txn::load_counts() {
  if (counts_loaded_) return true;
  if (!ok()) return false;
  sqlite3_stmt* get = index_->statement(tables_, kGetCounts);
  const Reset reset{get};
  const int rc = sqlite3_step(get);
  if (!check(rc, "counts")) return false;
  records_ = schemas_ = 0;
  // (A count past the signed range is a flipped bit, not a ledger.)
  if (rc == SQLITE_ROW && (!column_u64(get, 0, records_) || !column_u64(get, 1, schemas_) ||
                           records_ > INT64_MAX || schemas_ > INT64_MAX)) {
    fail(IndexFault::Kind::damaged, "counts: malformed");
    return false;
  }
  counts_loaded_ = true;
  return true;
}

namespace {

// A record entry from the columns at `from` on (offset, length, hits, last
// hit, schema id); nothing when they are not as written.
std::optional<IndexedRecord> read_record(sqlite3_stmt* statement, int from) {
  IndexedRecord record;
  std::uint64_t length = 0;
  if (!column_u64(statement, from, record.line.offset) || !column_u64(statement, from + 1, length) ||
      length > UINT32_MAX || !column_u64(statement, from + 2, record.hits) ||
      !column_bytes(statement, from + 4, record.schema_id)) {
    return std::nullopt;
  }
  record.line.length = static_cast<std::uint32_t>(length);
  if (sqlite3_column_type(statement, from + 3) != SQLITE_NULL) {
    record.last_hit_at.emplace();
    if (!column_bytes(statement, from + 3, *record.last_hit_at)) return std::nullopt;
  }
  return record;
}

std::optional<LogPlace> read_place(sqlite3_stmt* statement, int from) {
  LogPlace place;
  std::uint64_t length = 0;
  if (!column_u64(statement, from, place.offset) || !column_u64(statement, from + 1, length) || length > UINT32_MAX) {
    return std::nullopt;
  }
  place.length = static_cast<std::uint32_t>(length);
  return place;
}

void bind_record(sqlite3_stmt* statement, std::string_view fingerprint, const IndexedRecord& record) {
  bind_bytes(statement, 1, fingerprint);
  bind_u64(statement, 2, record.line.offset);
  bind_u64(statement, 3, record.line.length);
  bind_u64(statement, 4, record.hits);
  if (record.last_hit_at) bind_bytes(statement, 5, *record.last_hit_at);
  else sqlite3_bind_null(statement, 5);
  bind_bytes(statement, 6, record.schema_id);
}

}  // namespace

std::optional<IndexedRecord> LedgerIndex::Txn::record(std::string_view fingerprint) {
  if (!ok()) return std::nullopt;
  sqlite3_stmt* get = index_->statement(tables_, kGetRecord);
  const Reset reset{get};
  bind_bytes(get, 1, fingerprint);
  const int rc = sqlite3_step(get);
  if (rc == SQLITE_DONE || !check(rc, "record")) return std::nullopt;
  auto record = read_record(get, 0);
  if (!record) fail(IndexFault::Kind::damaged, "record: malformed");
  return record;
}

void LedgerIndex::Txn::update_record(std::string_view fingerprint, const IndexedRecord& record) {
  if (!ok()) return;
  sqlite3_stmt* update = index_->statement(tables_, kUpdateRecord);
  const Reset reset{update};
  bind_record(update, fingerprint, record);
  check(sqlite3_step(update), "update record");
}

void LedgerIndex::Txn::put_record(std::string_view fingerprint, const IndexedRecord& record) {
  if (!ok() || !load_counts()) return;
  {
    sqlite3_stmt* insert = index_->statement(tables_, kInsertRecord);
    const Reset reset{insert};
    bind_record(insert, fingerprint, record);
    if (!check(sqlite3_step(insert), "put record")) return;
  }
  if (sqlite3_changes(index_->db_) == 1) {
    ++records_;
    counts_changed_ = true;
    return;
  }
  update_record(fingerprint, record);
}

void LedgerIndex::Txn::remove_record(std::string_view fingerprint) {
  if (!ok() || !load_counts()) return;
  sqlite3_stmt* remove = index_->statement(tables_, kRemoveRecord);
  const Reset reset{remove};
  bind_bytes(remove, 1, fingerprint);
  if (!check(sqlite3_step(remove), "remove record")) return;
  if (sqlite3_changes(index_->db_) == 1) {
    --records_;
    counts_changed_ = true;
  }
}

std::optional<LogPlace> LedgerIndex::Txn::schema(std::string_view key) {
  if (!ok()) return std::nullopt;
  sqlite3_stmt* get = index_->statement(tables_, kGetSchema);
  const Reset reset{get};
  bind_bytes(get, 1, key);
  const int rc = sqlite3_step(get);
  if (rc == SQLITE_DONE || !check(rc, "schema")) return std::nullopt;
  auto place = read_place(get, 0);
  if (!place) fail(IndexFault::Kind::damaged, "schema: malformed");
  return place;
}

void LedgerIndex::Txn::put_schema(std::string_view key, LogPlace place) {
  if (!ok() || !load_counts()) return;
  for (const int which : {kInsertSchema, kUpdateSchema}) {
    sqlite3_stmt* put = index_->statement(tables_, which);
    const Reset reset{put};
    bind_bytes(put, 1, key);
    bind_u64(put, 2, place.offset);
    bind_u64(put, 3, place.length);
    if (!check(sqlite3_step(put), "put schema")) return;
    if (which == kInsertSchema && sqlite3_changes(index_->db_) == 1) {
      ++schemas_;
      counts_changed_ = true;
      return;
    }
  }
}

void LedgerIndex::Txn::add_to_tally(std::string_view schema_id, std::int64_t decisions, std::int64_t hits) {
  if (!ok()) return;
  if (decisions == 0) {
    // Hits alone (the common change): one statement, on a tally that exists
    // while a decision of that id does.
    sqlite3_stmt* add = index_->statement(tables_, kAddTallyHits);
    const Reset reset{add};
    bind_bytes(add, 1, schema_id);
    sqlite3_bind_int64(add, 2, hits);
    check(sqlite3_step(add), "tally hits");
    return;
  }
  SchemaTotals totals;
  bool held = false;
  {
    sqlite3_stmt* get = index_->statement(tables_, kGetTally);
    const Reset reset{get};
    bind_bytes(get, 1, schema_id);
    const int rc = sqlite3_step(get);
    if (!check(rc, "tally")) return;
    if (rc == SQLITE_ROW) {
      held = true;
      if (!column_u64(get, 0, totals.decisions) || !column_u64(get, 1, totals.hits)) {
        fail(IndexFault::Kind::damaged, "tally: malformed");
        return;
      }
    }
  }
  totals.decisions += static_cast<std::uint64_t>(decisions);
  totals.hits += static_cast<std::uint64_t>(hits);
  if (totals.decisions == 0) {
    if (!held) return;
    sqlite3_stmt* drop = index_->statement(tables_, kDropTally);
    const Reset reset{drop};
    bind_bytes(drop, 1, schema_id);
    check(sqlite3_step(drop), "drop tally");
    return;
  }
  append_tally(schema_id, totals);
}

void LedgerIndex::Txn::append_record(std::string_view fingerprint, const IndexedRecord& record) {
  put_record(fingerprint, record);
}

void LedgerIndex::Txn::append_schema(std::string_view key, LogPlace place) { put_schema(key, place); }

void LedgerIndex::Txn::append_tally(std::string_view schema_id, const SchemaTotals& totals) {
  if (!ok()) return;
  sqlite3_stmt* put = index_->statement(tables_, kPutTally);
  const Reset reset{put};
  bind_bytes(put, 1, schema_id);
  bind_u64(put, 2, totals.decisions);
  bind_u64(put, 3, totals.hits);
  check(sqlite3_step(put), "put tally");
}

std::uint64_t LedgerIndex::Txn::record_count() { return load_counts() ? records_ : 0; }
std::uint64_t LedgerIndex::Txn::schema_count() { return load_counts() ? schemas_ : 0; }

void LedgerIndex::Txn::for_each_record(const std::function<void(std::string_view, const IndexedRecord&)>& visit) {
  if (!ok()) return;
  sqlite3_stmt* walk = index_->statement(tables_, kAllRecords);
  const Reset reset{walk};
  int rc;
  std::string fingerprint;
  while ((rc = sqlite3_step(walk)) == SQLITE_ROW) {
    auto record = read_record(walk, 1);
    if (!column_bytes(walk, 0, fingerprint) || !record) {
      fail(IndexFault::Kind::damaged, "record: malformed");
      return;
    }
    visit(fingerprint, *record);
  }
  check(rc, "walk records");
}

void LedgerIndex::Txn::for_each_schema(const std::function<void(std::string_view, const LogPlace&)>& visit) {
  if (!ok()) return;
  sqlite3_stmt* walk = index_->statement(tables_, kAllSchemas);
  const Reset reset{walk};
  int rc;
  std::string key;
  while ((rc = sqlite3_step(walk)) == SQLITE_ROW) {
    auto place = read_place(walk, 1);
    if (!column_bytes(walk, 0, key) || !place) {
      fail(IndexFault::Kind::damaged, "schema: malformed");
      return;
    }
    visit(key, *place);
  }
  check(rc, "walk schemas");
}

void LedgerIndex::Txn::for_each_tally(const std::function<void(std::string_view, const SchemaTotals&)>& visit) {
  if (!ok()) return;
  sqlite3_stmt* walk = index_->statement(tables_, kAllTallies);
  const Reset reset{walk};
  int rc;
  std::string id;
  while ((rc = sqlite3_step(walk)) == SQLITE_ROW) {
    SchemaTotals totals;
    if (!column_bytes(walk, 0, id) || !column_u64(walk, 1, totals.decisions) || !column_u64(walk, 2, totals.hits)) {
      fail(IndexFault::Kind::damaged, "tally: malformed");
      return;
    }
    visit(id, totals);
  }
  check(rc, "walk tallies");
}

void LedgerIndex::Txn::check_whole() {
  if (!ok()) return;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(index_->db_, "PRAGMA quick_check", -1, &statement, nullptr);
  if (!check(rc, "check")) return;
  std::string verdict;
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) column_bytes(statement, 0, verdict);
  const bool stepped = check(rc, "check");
  sqlite3_finalize(statement);
  if (stepped && verdict != "ok") fail(IndexFault::Kind::damaged, "check: " + verdict);
}

bool LedgerIndex::Txn::swap_in_next() {
  if (!ok() || !write_ || tables_ != IndexTables::live) return false;
  sqlite3* db = index_->db_;
  for (const char* old : {"records_old", "schemas_old", "tallies_old"}) {
    if (table_exists(db, old)) return false;  // the last set replaced is still being emptied
  }
  if (!table_exists(db, "records_next") || !table_exists(db, "schemas_next") || !table_exists(db, "tallies_next")) {
    return false;
  }
  const int rc = exec(db,
                      "ALTER TABLE records RENAME TO records_old; ALTER TABLE schemas RENAME TO schemas_old;"
                      " ALTER TABLE tallies RENAME TO tallies_old; ALTER TABLE records_next RENAME TO records;"
                      " ALTER TABLE schemas_next RENAME TO schemas; ALTER TABLE tallies_next RENAME TO tallies;"
                      " DELETE FROM counts WHERE id = 1; UPDATE counts SET id = 1 WHERE id = 2;");
  if (!check(rc, "swap in the next set")) return false;
  counts_loaded_ = false;
  counts_changed_ = false;
  return true;
}

void LedgerIndex::Txn::clear() {
  if (!ok()) return;
  for (const int which :
       {kClearRecords, kClearSchemas, kClearTallies, kClearHistory, kBumpHistoryEpoch, kClearCoverage}) {
    if (which == kClearHistory && tables_ != IndexTables::live) break;  // the coverage and history are the live set's
    sqlite3_stmt* clear = index_->statement(tables_, which);
    const Reset reset{clear};
    if (!check(sqlite3_step(clear), "clear")) return;
  }
  counts_loaded_ = true;
  counts_changed_ = true;
  records_ = schemas_ = 0;
}

void LedgerIndex::Txn::add_to_history(std::int64_t hour, std::string_view schema_id, const HourCounts& counts) {
  // Only the live set has a history: a next set's entries are lines the live
  // one has already counted.
  if (!ok() || tables_ != IndexTables::live) return;
  sqlite3_stmt* add = index_->statement(tables_, kAddHistory);
  const Reset reset{add};
  sqlite3_bind_int64(add, 1, hour);
  bind_bytes(add, 2, schema_id);
  bind_u64(add, 3, counts.hits);
  bind_u64(add, 4, counts.misses);
  bind_u64(add, 5, counts.puts);
  if (!check(sqlite3_step(add), "add to history") || hour >= current_hour()) return;
  sqlite3_stmt* bump = index_->statement(tables_, kBumpHistoryEpoch);
  const Reset bumped{bump};
  check(sqlite3_step(bump), "history epoch");
}

std::uint64_t LedgerIndex::Txn::history_epoch() {
  if (!ok()) return 0;
  sqlite3_stmt* get = index_->statement(tables_, kGetHistoryEpoch);
  const Reset reset{get};
  std::uint64_t epoch = 0;
  const int rc = sqlite3_step(get);
  if (rc == SQLITE_ROW && !column_u64(get, 0, epoch)) fail(IndexFault::Kind::damaged, "history epoch: malformed");
  else if (rc != SQLITE_ROW) check(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc, "history epoch");
  return epoch;
}

void LedgerIndex::Txn::for_each_hour(std::int64_t from_hour, std::int64_t to_hour,
                                     const std::function<void(const HourTally&)>& visit) {
  if (!ok() || tables_ != IndexTables::live) return;
  sqlite3_stmt* walk = index_->statement(tables_, kHistoryFrom);
  const Reset reset{walk};
  sqlite3_bind_int64(walk, 1, from_hour);
  sqlite3_bind_int64(walk, 2, to_hour);
  int rc;
  HourTally tally;
  while ((rc = sqlite3_step(walk)) == SQLITE_ROW) {
    const bool hour_ok = sqlite3_column_type(walk, 0) == SQLITE_INTEGER;
    tally.hour = sqlite3_column_int64(walk, 0);
    if (!hour_ok || !column_bytes(walk, 1, tally.schema_id) || !column_u64(walk, 2, tally.counts.hits) ||
        !column_u64(walk, 3, tally.counts.misses) || !column_u64(walk, 4, tally.counts.puts)) {
      fail(IndexFault::Kind::damaged, "history: malformed");
      return;
    }
    visit(tally);
  }
  check(rc, "walk history");
}

}  // namespace orvex
