// The index beside ledger.log (ledger.idx, an SQLite database in WAL mode,
// with its ledger.idx-wal and ledger.idx-shm): where each record's latest put
// line and each schema document's latest schema line lie in the log, each
// record's hits and last hit time, the tallies per schema id, the totals, and
// which state of which file all this describes. It holds nothing the log does
// not: it can be deleted at any time and is rebuilt from the log. It is never
// believed on its own word: the Ledger checks the coverage against the file
// before every use, and every line it points to is read back and checked.
//
// SQLite meets a malformed file with an error code rather than a crash (no
// memory mapping: a cut file is an I/O error, not a signal); such errors come
// back as IndexFault::Kind::damaged, and the owner sets the file aside.
//
// Many processes read it at once without waiting (WAL); one writes at a time.
// A transaction is all or nothing, also across kill -9. Commits are not
// flushed to stable storage (synchronous=NORMAL): what the index covers is
// recorded inside it, so an index that lost its last commits is simply behind
// the log, and WAL keeps it consistent across a power cut.
//
// Files: LedgerIndex::open is the one place the index's files (ledger.idx, its
// -wal and -shm, and so the tables a rewrite builds in it) are opened, and
// only through SQLite. Nothing in a process that has a connection may open
// and close a descriptor of them beside it, even to read one byte: closing
// any descriptor of a file drops every POSIX lock the process holds on it,
// SQLite's included, and another process would then take the index for
// unused while this one still writes it. Sizes are taken by name (stat).
//
// Threads: a LedgerIndex and its transactions belong to the thread that opened
// it; another thread (the background rewrite) opens its own. Nothing here prints.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/log_file.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvex {

// Raised whenever what the index holds, or how, changes: an index of another
// version is rebuilt.
inline constexpr std::uint32_t kIndexVersion = 5;

// Why the index could not be used.
struct IndexFault {
  enum class Kind {
    damaged,         // the file is malformed or lies about the log: set it aside and rebuild
    unusable,        // it cannot be used here (no room, read-only directory, locked too long)
    log_unreadable,  // ledger.log itself cannot be read, or is no file: no warning is due
    log_unwritable,  // ledger.log cannot be opened for writing: changes stay in memory, no warning is due
  };
  Kind kind = Kind::unusable;
  std::string why;
};

inline std::unexpected<IndexFault> unusable(std::string why) {
  return std::unexpected(IndexFault{IndexFault::Kind::unusable, std::move(why)});
}
inline std::unexpected<IndexFault> damaged(std::string why) {
  return std::unexpected(IndexFault{IndexFault::Kind::damaged, std::move(why)});
}
inline std::unexpected<IndexFault> log_unreadable() {
  return std::unexpected(IndexFault{IndexFault::Kind::log_unreadable, {}});
}
inline std::unexpected<IndexFault> log_unwritable() {
  return std::unexpected(IndexFault{IndexFault::Kind::log_unwritable, {}});
}

// Which state of which file the index describes. The device and inode name
// the file; `size`, `modified` and `changed` (modification and status change
// times, ns) are its state as the last write through the index left it, so a
// file that anything else touched is noticed and indexed afresh. `covered`
// bytes of it are replayed into the index: every complete line (an
// unterminated last line is applied when valid, but never counted as covered).
struct IndexCoverage {
  std::uint32_t version = kIndexVersion;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  std::uint64_t covered = 0;
  std::uint64_t hits = 0;  // the ledger's totals, as a full replay of the file gives them
  std::uint64_t misses = 0;
  std::uint64_t ops = 0;  // accepted lines in the file
  // Drawn afresh at every full build: what was read from an index of an
  // earlier build (a rewrite written beside) may not match the file any more.
  std::uint64_t generation = 0;
};

struct IndexedRecord {
  LogPlace line;                           // the record's latest put line
  std::uint64_t hits = 0;                  // the put line's hits plus the hit lines after it
  std::optional<std::string> last_hit_at;  // the latest of those, or the put line's own
  std::string schema_id;
};

struct SchemaTotals {
  std::uint64_t decisions = 0;
  std::uint64_t hits = 0;
};

// What one hour of one schema id saw: hits on its records, misses (kept
// under the empty schema id: a miss line names no schema) and decisions
// stored (put lines by their created_at).
struct HourCounts {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t puts = 0;
};
struct HourTally {
  std::int64_t hour = 0;  // whole hours since 1970-01-01T00:00Z
  std::string schema_id;
  HourCounts counts;
};

// Which set of entry tables a transaction reads and writes: the live one, or
// the one a rewrite beside the owner builds for its new file (records_next,
// schemas_next, tallies_next), which swap_in_next() makes live.
enum class IndexTables { live = 0, next = 1 };

class LedgerIndex {
 public:
  // The index in `file` (created when missing), opened for this thread. A
  // file of another version is emptied; a malformed one gives a damaged fault.
  // With a `page_limit`, the file grows no further than that many pages.
  static std::expected<std::unique_ptr<LedgerIndex>, IndexFault> open(const std::filesystem::path& file,
                                                                      std::uint32_t page_limit = 0);
  // An index held in this process's memory alone, for a ledger whose index
  // file cannot be used at all: the same tables and statements, so every
  // operation on it is the file index's own. It has one connection (no
  // rewrite beside its owner) and no page limit.
  static std::expected<std::unique_ptr<LedgerIndex>, IndexFault> open_in_memory();
  // Moves a damaged index (and its WAL) out of the way, to ledger.idx.damaged,
  // so the next open starts afresh. No connection to it may be open in this thread.
  static void set_aside(const std::filesystem::path& file);
  ~LedgerIndex();
  LedgerIndex(const LedgerIndex&) = delete;
  LedgerIndex& operator=(const LedgerIndex&) = delete;

  // One transaction. Any failure inside it sticks: later calls do nothing and
  // commit() reports it. Rolled back when dropped without a commit.
  class Txn {
   public:
    Txn(Txn&& other) noexcept;
    ~Txn();
    Txn& operator=(Txn&&) = delete;

    std::optional<IndexCoverage> coverage();
    void set_coverage(const IndexCoverage& coverage);

    std::optional<IndexedRecord> record(std::string_view fingerprint);
    void put_record(std::string_view fingerprint, const IndexedRecord& record);
    // The same for an entry known to be there (a hit on it).
    void update_record(std::string_view fingerprint, const IndexedRecord& record);
    // Removes the entry, if there is one (a forget line).
    void remove_record(std::string_view fingerprint);
    std::optional<LogPlace> schema(std::string_view key);
    void put_schema(std::string_view key, LogPlace place);
    // Adds to the tally of a schema id; a tally left with no decisions goes.
    void add_to_tally(std::string_view schema_id, std::int64_t decisions, std::int64_t hits);
    // Fill an emptied index: entries of each kind in ascending key order.
    void append_record(std::string_view fingerprint, const IndexedRecord& record);
    void append_schema(std::string_view key, LogPlace place);
    void append_tally(std::string_view schema_id, const SchemaTotals& totals);

    std::uint64_t record_count();
    std::uint64_t schema_count();
    // Visits every entry in key order (bytewise); the visitor writes nothing.
    void for_each_record(const std::function<void(std::string_view, const IndexedRecord&)>& visit);
    void for_each_schema(const std::function<void(std::string_view, const LogPlace&)>& visit);
    void for_each_tally(const std::function<void(std::string_view, const SchemaTotals&)>& visit);
    // Adds to the history of an hour (the live set's only; nothing on a next set).
    void add_to_history(std::int64_t hour, std::string_view schema_id, const HourCounts& counts);
    // Visits the history from `from_hour` to `to_hour`, by hour and then schema id.
    void for_each_hour(std::int64_t from_hour, std::int64_t to_hour,
                       const std::function<void(const HourTally&)>& visit);
    // Changes whenever an hour before the current one is added to or the
    // history is emptied; the same value means those hours are as they were.
    std::uint64_t history_epoch();
    // Empties the whole index (the history with it).
    void clear();
    // Makes the next set the live one, within this write transaction on the
    // live set: the live tables become records_old etc. (drain_leftovers
    // empties them later, a batch at a time), the next ones take their
    // names. Renames only: it costs the same at any size. False when there is
    // no whole next set, or the last replaced set is still there.
    bool swap_in_next();
    // Checks the whole file's structure (every page, every cell, the order of
    // the keys): a rewrite, which writes the log anew from the index, runs it
    // first, so that damage nothing noticed cannot drop a decision.
    void check_whole();

    // Makes the transaction fail with this fault (a caller's check found the
    // index lying); it sticks, as any other failure does.
    void fail(IndexFault::Kind kind, std::string why);
    bool ok() const { return !fault_; }
    const IndexFault& error() const { return *fault_; }
    std::expected<void, IndexFault> commit();

   private:
    friend class LedgerIndex;
    Txn(LedgerIndex* index, bool write, IndexTables tables) : index_(index), write_(write), tables_(tables) {}
    bool check(int rc, const char* what);
    bool load_counts();
    LedgerIndex* index_;
    bool write_;
    IndexTables tables_;
    bool open_ = true;
    std::optional<IndexFault> fault_;
    // The entry counts, kept in the index rather than counted (a count of a
    // large table reads all of it): loaded once, written back at commit.
    bool counts_loaded_ = false;
    bool counts_changed_ = false;
    std::uint64_t records_ = 0;
    std::uint64_t schemas_ = 0;
  };

  // A transaction on one set; the first one on a next set that does not
  // exist yet makes it (and is a write transaction).
  std::expected<Txn, IndexFault> begin(bool write, IndexTables tables = IndexTables::live);
  // Empties and drops the tables a rewrite beside the owner left (a replaced
  // set, or a next set a killed server was building), in short transactions,
  // so that writers of the live set never wait long. Gives false when it
  // stopped (`stop` said so, or a transaction failed) before all were gone.
  bool drain_leftovers(const std::function<bool()>& stop);
  // The same in one transaction, for a rewrite within a change, which may wait.
  bool drop_leftovers();
  // Copies what the WAL holds into the file, without waiting for anyone.
  // Whoever's commit finds the WAL past 1000 pages does this itself: a thread
  // that writes much calls it often, so that the owner's commits never find
  // the WAL grown by someone else's work and pay for copying it.
  void checkpoint();
  // For a connection opened beside the owner's own (a rewrite or draining
  // thread): its close leaves the WAL to the owner's, since emptying it takes
  // the write lock for as long as copying every page in it into the file.
  void leave_wal_at_close() { empties_wal_at_close_ = false; }
  // While a thread beside the owner writes much (a rewrite, a drain), it
  // copies the WAL into the file itself (checkpoint()); the owner's commits
  // then leave it to that thread: a checkpoint found due on every commit,
  // with the file synced each time, cost the server 5 ms per change.
  void leave_checkpoints_to_others(bool leave) { wal_.checkpoints = !leave; }
  // The WAL is copied into the file once it holds this many pages (SQLite's
  // own default)...
  static constexpr int kCheckpointDue = 1000;
  // ...or, by a connection that has threads beside it copy it sooner, this
  // many: its own copy then has little left to do, and lets the WAL start
  // over (a WAL that others copy while writes go on never does), at the cost
  // of one sync in that many pages' worth of changes.
  void copy_wal_itself_from(int frames) { wal_.due = frames; }
  // The WAL is cut back to at most this many bytes whenever it starts over,
  // and emptied at close when it is larger: it never stays large on disk.
  // Every connection starts with kWalKeepBytes.
  void limit_wal(std::uint64_t bytes);
  static constexpr std::uint64_t kWalKeepBytes = 64 << 10;
  // For a long-lived connection (a server): its close empties the WAL
  // whatever it holds, so that nothing of it stays beside a stopped server.
  void empty_wal_at_close() { empties_whole_wal_at_close_ = true; }
  // Pages in the WAL after this connection's last commit.
  int wal_frames() const { return wal_.frames; }
  struct WalState {
    int frames = 0;           // pages in the WAL after this connection's last commit
    bool checkpoints = true;  // whether its commits copy a long WAL into the file
    int due = kCheckpointDue;
  };
  const std::filesystem::path& file() const { return file_; }
  // The index file's size on disk (without its WAL).
  std::uint64_t file_size() const;

 private:
  LedgerIndex() = default;
  std::expected<void, IndexFault> prepare(IndexTables tables);
  // Finalizes the next set's statements: they name tables about to go.
  void forget_next_statements();
  sqlite3_stmt* statement(IndexTables tables, int which);
  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  WalState wal_;
  bool empties_wal_at_close_ = true;
  std::uint64_t wal_limit_ = kWalKeepBytes;
  bool empties_whole_wal_at_close_ = false;
  std::vector<sqlite3_stmt*> statements_[2];  // by IndexTables, prepared when first used
};

}  // namespace orvex
