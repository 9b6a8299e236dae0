// The open ledger of one data directory: every cached decision and registered
// schema document, with ledger.log as the one source of truth, kept in step
// with it by appending one line per change.
//
// It answers through an index of the log (store/ledger_index.h): a lookup is
// one index read and one positioned read of the put line, a change appends
// its line and updates the index in one transaction, under the lock on
// ledger.lock. The index is ledger.idx beside the log; where that file cannot
// be used at all (it cannot be created, the disk is full, the directory is
// read-only) the same index is held in memory instead, built from one read of
// the log, and the ledger says so once through its warning sink. Both give
// the same answers, counts and figures: there is one engine.
//
// Before any use the index is checked against the file. It is believed only
// for the very state of the file that the last write through it left (which
// file, size, modification and change times); a file that anything else
// touched (another file, a hand edit, a plain >>, a copy) is indexed afresh,
// and every line the index points to is read back and checked
// (store/indexed_line.h). A damaged index file is set aside as
// ledger.idx.damaged and rebuilt.
//
// Nothing here fails: a missing file is an empty ledger, a bad line is
// skipped, and a change whose line cannot be written (a full disk, a
// read-only directory, a file it cannot read) is kept in memory — the index
// moves to memory and points at the kept line — and says so (Kept). Kept
// lines are written first, in their order, by the next change that can
// write; a write cut short is cut back to its last whole line, so no torn
// piece stays in the file and no line is written twice. The log's append
// comes before anything the index writes for it, and the index's WAL is
// kept small against the log, so the index never takes the room the log
// needs for long.
//
// When the rewrite rule fires (store/rewrite_rule.h), the file is rewritten
// either within the change that set it off (commands: they are short-lived
// and may wait), or beside it (the server: store/background_rewrite.h writes
// the new file and its index on a thread, and a later change takes it in
// under the lock, with every line appended meanwhile by any process). Either
// way the new file replays to what the old one held when it is renamed into
// place.
//
// Threads: a Ledger belongs to the thread that opened it; every member is
// called on that thread. Its rewrite beside it runs on a thread of its own
// with its own index connection, and is taken in on the owner's thread.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/file_lock.h"
#include "store/file_ops.h"
#include "store/ledger_index.h"
#include "store/log_file.h"
#include "store/record.h"
#include "util/json.h"

namespace orvex {

class BackgroundRewrite;
struct CompactLog;
struct RewriteFailure;

enum class RewriteMode {
  inline_,  // within the change that sets it off
  beside,   // on a thread; taken in by a later change
};

// Where the ledger's one-line warnings go (the index set aside or not used).
using LedgerWarningSink = std::function<void(const std::string& line)>;

// "orvex: warning: <line>" on standard error, once per process however many
// ledgers it opens.
void warn_once_about_ledger(const std::string& line);

// What became of a change: its lines written to ledger.log, or kept in
// memory only (for the rest of this run, and written at a later change that
// finds room), and why. A caller that stores something it cannot get back
// says so when it was not written.
struct Kept {
  bool written = true;
  std::size_t lines_not_written = 0;      // lines of this change not in ledger.log
  std::size_t decisions_not_written = 0;  // how many of them store a decision
  std::filesystem::path path;             // the file they could not reach
  std::string reason;                     // why, as the system says it ("No space left on device")
  // "<path>: <reason>"
  std::string what() const { return path.string() + ": " + reason; }
};

// "<n> ledger line(s) not kept (<m> decision(s)): <path>: <reason>", for a
// program that stops with lines still only in memory.
std::string not_kept_at_stop(const Kept& kept);

struct LedgerOptions {
  RewriteMode rewrite = RewriteMode::inline_;
  // A rewrite beside the caller that failed is tried again after this pause
  // rather than on the very next change: a full disk would otherwise have a
  // thread write the whole file over and over.
  std::chrono::milliseconds retry_pause{1000};
  // The most pages of the index file (0: no limit). Tests set it small to
  // show an index that cannot grow, as on a full disk.
  std::uint32_t index_page_limit = 0;
  // Every operation on ledger.log and its rewrite files goes through these.
  FileOps files = system_file_ops();
  LedgerWarningSink warn = warn_once_about_ledger;
};

class Ledger {
 public:
  // Opens <data_dir>/ledger.log and its index. A missing log opens empty
  // without creating anything.
  static Ledger open(const std::filesystem::path& data_dir, LedgerOptions options = {});
  Ledger(Ledger&&) noexcept;
  Ledger& operator=(Ledger&&) noexcept;
  ~Ledger();

  // The record stored under the fingerprint, or nothing. Writes nothing.
  std::optional<DecisionRecord> lookup(std::string_view fingerprint);

  // Each change says what became of its lines (Kept). A caller that stores
  // something it cannot get back again (a paid answer) reports one that was
  // not written; one that stores a copy or a count may let it go.
  // Counts a hit on the record (and in total) and appends a hit line; does
  // nothing when no record has that fingerprint.
  Kept record_hit(std::string_view fingerprint);
  // Counts a hit on each record (and in total) and appends their hit lines
  // in one change; fingerprints no record has are skipped.
  Kept record_hits(std::span<const std::string> fingerprints);
  // Counts a miss and appends a miss line.
  Kept record_miss();
  // Registers the document under its schema key and appends a schema line.
  Kept put_schema(const Json& document);
  // Stores the record under its fingerprint (replacing any earlier one) and
  // appends a put line.
  Kept put(DecisionRecord record);
  // Stores every record, in order, in one change: one write of their put
  // lines and one index transaction, however many there are. Only commands
  // that store many decisions at once use it, and each must say what was lost.
  [[nodiscard]] Kept put_all(std::vector<DecisionRecord> records);

  // Forgets the records stored under these fingerprints, in one change: a
  // forget line for each one held, then the file rewritten without them (in
  // the change; beside a server, on its thread), so that no reader of the
  // file, of this build or an earlier one, finds them again. Totals keep the
  // hits counted on them. Returns the fingerprints that were held.
  std::vector<std::string> forget(std::span<const std::string> fingerprints);

  // Writes the lines kept in memory (see Kept) when the file can take them
  // now; what it says is about those still kept only in memory. Every
  // change does this first; a server calls it before it stops.
  Kept flush_kept();
  // Whether any line is kept in memory only.
  bool keeping() const { return !unwritten_.empty(); }

  // Brings the index up to date with lines other processes appended since.
  void sync();
  // Takes in a rewrite written beside the caller, waiting for it to be
  // written (or, without `wait`, only when it already is).
  void finish_rewrite(bool wait = true);
  // Whether such a rewrite is under way.
  bool rewriting() const;

  // Every record and document, read from the log through the index.
  std::unordered_map<std::string, DecisionRecord> records();
  std::unordered_map<std::string, Json> schemas();
  // Decisions and the sum of their hits per schema id, without building a
  // record; for statistics.
  std::vector<std::pair<std::string, SchemaTotals>> schema_tallies();
  // Hits, misses and stored decisions per hour and schema id from
  // `from_hour` to `to_hour` (store/history.h), by hour; without reading the log.
  std::vector<HourTally> history(std::int64_t from_hour, std::int64_t to_hour = INT64_MAX);
  // The same value as long as no hour before the current one changed
  // (LedgerIndex::Txn::history_epoch), so a reader may keep those hours.
  std::uint64_t history_epoch();

  // As of the last check or change.
  std::size_t record_count() const { return record_count_; }
  std::size_t schema_count() const { return schema_count_; }
  std::uint64_t hits() const { return coverage_.hits; }
  std::uint64_t misses() const { return coverage_.misses; }
  std::uint64_t ops() const { return coverage_.ops; }
  const std::filesystem::path& path() const { return log_path_; }
  // Whether answers come through ledger.idx (false: through the index in memory).
  bool indexed() const { return !in_memory_; }
  // Times the log was indexed afresh through this ledger (no index yet, one
  // set aside as damaged, a log changed other than through the index).
  std::uint64_t index_builds() const { return index_builds_; }

 private:
  Ledger() = default;
  // The change a caller asks for, decided under the lock on the up-to-date
  // index: the lines to append (none: nothing to do).
  using MakeOps = std::function<std::vector<LogOp>(LedgerIndex::Txn&)>;
  // Runs a change through guarded(): what became of its lines.
  Kept changed(const MakeOps& make_ops);

  std::filesystem::path log_path_;
  std::filesystem::path index_path_;
  LedgerOptions options_;
  FileLock lock_;
  std::unique_ptr<LedgerIndex> index_;  // ledger.idx, or the index in memory
  bool in_memory_ = false;
  bool warned_ = false;
  // ledger.log exists but cannot be read: it is never written or rewritten,
  // and the index in memory holds only the changes of this run.
  bool log_unreadable_ = false;
  // Lines that could not be written, in order; places from kUnwrittenBase on
  // point here (only the index in memory holds such places).
  std::vector<std::string> unwritten_;
  // Why the last line kept in memory could not be written.
  std::string unwritten_reason_;
  // ledger.log open for appending, kept across changes while it is the file
  // under that name (a forked child may share it: appends need no lock of
  // their own, ledger.lock keeps writers apart).
  std::shared_ptr<const int> appender_;
  FileState appender_file_{};
  std::shared_ptr<const int> log_;     // the file checked last, held open
  std::optional<FileState> checked_;   // its state when the index was last found to match it
  IndexCoverage coverage_;
  std::uint64_t record_count_ = 0;
  std::uint64_t schema_count_ = 0;
  std::chrono::steady_clock::time_point retry_at_{};
  // Whether the last bring_up_to_date indexed the file afresh rather than
  // finding it as the last write through the index left it.
  bool rebuilt_ = false;
  // The change under way rewrites the file whatever the rule says (a forget).
  bool rewrite_now_ = false;
  std::uint64_t index_builds_ = 0;
  int wal_pages_ = 0;        // the bound the index's WAL is kept within (bound_wal)
  int checkpointed_at_ = 0;  // WAL pages when a thread was last set to copy them into the file
  std::shared_ptr<BackgroundRewrite> background_;  // last: stopped before the index goes

  // Runs `op`: once more on a fresh index after a damaged one is set aside,
  // and once more on the index in memory after any other fault. Every
  // operation reports a fault before anything reached the file, so trying
  // again is safe.
  template <typename Op>
  auto guarded(Op op);
  void warn(const std::string& line);
  void set_aside_index();
  void move_to_memory(const IndexFault& fault);
  LogSource source() const;
  std::expected<void, IndexFault> open_index();
  // `why` is the reason a change kept in memory gives.
  std::expected<void, IndexFault> cannot_read_log(std::string why = std::strerror(errno));
  std::expected<void, IndexFault> check_for_reading();
  std::expected<void, IndexFault> bring_up_to_date(LedgerIndex::Txn& txn, const std::shared_ptr<const int>& fd,
                                                   FileState& file);
  std::expected<void, IndexFault> commit_coverage(LedgerIndex::Txn& txn, const IndexCoverage& next);
  void note_current(LedgerIndex::Txn& txn, const std::shared_ptr<const int>& log, const FileState& file,
                    const IndexCoverage& coverage);
  std::expected<std::optional<IndexedRecord>, IndexFault> find_entry(std::string_view fingerprint);
  std::shared_ptr<const int> open_appender();
  std::expected<Kept, IndexFault> change(const MakeOps& make_ops);
  std::expected<Kept, IndexFault> keep_unwritten(LedgerIndex::Txn& txn, IndexCoverage next,
                                                 const std::vector<std::string>& texts, int fd, std::uint64_t written);
  std::expected<Kept, IndexFault> keep_the_rest(LedgerIndex::Txn txn, const std::shared_ptr<const int>& fd,
                                                const std::vector<std::string>& texts, std::uint64_t first,
                                                std::size_t whole);
  Kept not_written(const std::vector<std::string>& texts) const;
  Kept after_flush();
  void after_change(const std::shared_ptr<const int>& fd);
  void checkpoint_beside();
  void bound_wal(std::uint64_t log_bytes);
  void rewrite(int fd);
  void start_background_rewrite();
  void finish_background_rewrite(int fd);
  void take_in(std::expected<CompactLog, RewriteFailure> written, int fd, BackgroundRewrite* beside);
  template <typename Held, typename Walk, typename Build>
  Held read_all(Walk walk, Build build, bool sized);
  std::expected<void, IndexFault> walk_checked(const std::function<std::string(LedgerIndex::Txn&)>& walk);
  // A fault met after the change reached the file: a damaged index is set
  // aside at once, so that the next operation starts afresh.
  void after_fault(const IndexFault& fault);
};

}  // namespace orvex
