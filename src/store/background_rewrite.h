// The rewrite of ledger.log: write_compact() for both ways of rewriting, and
// the thread that runs it beside the owner of the ledger (the server), so
// that the server does not stop answering for the time it takes to write a
// large file, nor for the time it takes to index it.
//
// start() hands a thread a snapshot of the index (a read transaction on a
// connection of its own, which stays whole while writers go on) together with
// the file it describes, held open; the thread runs write_compact() on
// ledger.log.compact. Nothing else is touched: ledger.log and the live tables
// go on taking changes from every process. The owner takes the result in
// under the lock on ledger.lock (Ledger::take_in): it copies the few lines
// appended since, makes the next set of tables the live one (renames, the
// same cost at any size), indexes those lines, flushes the file again,
// renames it over ledger.log, flushes the directory, and only then commits.
// The replaced set is emptied afterwards on a thread (drain()), a batch at a
// time. A rewrite within a change runs write_compact() on the owner's own
// connection to ledger.log.tmp and takes it in at once, the same way.
//
// The index file itself is never renamed: other processes may hold it open,
// and a database renamed under an open connection is one whose WAL another
// file may pick up.
//
// The file being written is locked (flock) by the process writing it, so two
// processes never write it at once, and a command can tell that a rewrite is
// under way beside a server and leave the rewrite to it. A crash leaves the
// file behind, unlocked and unused; the next rewrite overwrites it. Nothing
// here prints.
//
// Threads: start() and drain() are called on the owner's thread; the thread
// they start uses only its own connection, the file held open and the
// members set before it started; the owner calls done(), wait(), take() and
// the destructor, and reads the result only after joining. write_compact()
// runs on whichever thread owns the connection it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/compact_writer.h"
#include "store/file_ops.h"
#include "store/ledger_index.h"

namespace orvex {

// ledger.log.compact beside ledger.log.
std::filesystem::path compact_path(const std::filesystem::path& ledger_path);

// Whether another process holds the lock on ledger.log.compact, that is, is
// writing a rewrite of this ledger beside its own work.
bool rewrite_under_way_elsewhere(const std::filesystem::path& ledger_path);

// Lines of the old file after the snapshot, copied as they are: where each
// lay and where it lies now.
struct CopiedLines {
  std::unordered_map<std::uint64_t, LogPlace> to;  // by offset in the old file
  std::uint64_t end = 0;                           // the old file's offset after the last one looked at
};

// Copies the complete, accepted lines of the file open as `from`, between
// `copied.end` and `until`, to `out`, noting their places; lines replay
// would skip are left out, as replay leaves them. With `take_unterminated`,
// an unterminated last line is taken when it is valid on its own (the owner
// does so under the lock, where no writer is midway). False when a read or
// write fails.
bool copy_later_lines(const FileOps& files, int from, std::uint64_t until, bool take_unterminated,
                      CompactWriter& out, CopiedLines& copied);

// Applies the lines of the compact file open as `fd` between `from` and `to`
// (as copy_later_lines wrote them) to `txn` at their places; a line that runs
// past `to` is left out. Gives the offset after the last line applied, or
// nothing when the file cannot be read.
std::optional<std::uint64_t> index_copied_lines(const FileOps& files, LedgerIndex::Txn& txn, int fd,
                                                std::uint64_t from, std::uint64_t to);

// The compact file as the thread left it: written, flushed, still locked and
// open (the owner appends the later lines to it).
struct CompactLog {
  std::filesystem::path path;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
  IndexCoverage snapshot;  // what the snapshot covered of the old file
  CopiedLines later;       // lines after the snapshot, copied (and indexed in the next set) so far
  CompactLog() = default;
  CompactLog(CompactLog&& other) noexcept;
  CompactLog& operator=(CompactLog&& other) noexcept;
  // Closes the file, dropping its lock; removes it unless it was renamed
  // into place (kept()).
  ~CompactLog();
  void kept();

 private:
  void release();
  bool keep_ = false;
};

struct RewriteFailure {
  std::string why;
  bool index_lied = false;  // a line the snapshot points to is not what it says
};

// What writing the compact form of a snapshot needs.
struct CompactJob {
  FileOps files{};
  LedgerIndex* index = nullptr;  // the snapshot's connection: the new file's index goes in through it
  LogSource lines;               // the lines the snapshot points to (fd: the live ledger.log)
  std::filesystem::path path;    // the file to write, locked while it is written
  bool send_as_written = false;  // see CompactWriter
  std::function<bool()> stopped = [] { return false; };
};

// The one rewrite of ledger.log, for the thread beside the server and for a
// rewrite within a change alike. Writes the compact form of `snapshot` (a
// read transaction of job.index, let go as soon as its entries are copied
// out): a counters line, then one line per record and per schema document,
// each built afresh from the line the snapshot points to; then that file's
// complete index, as the next set of tables, a short transaction at a time;
// then the lines appended to the live file after the snapshot, copied and
// indexed round after round until a round finds few; and flushes the file to
// stable storage. Gives the file written, flushed, still locked and open, for
// the owner to take in under the lock on ledger.lock.
std::expected<CompactLog, RewriteFailure> write_compact(const CompactJob& job, LedgerIndex::Txn snapshot);

// A rename to make durable: the file's path, and the operations to flush its
// directory with.
struct Settle {
  FileOps files{};
  std::filesystem::path renamed;
};

class BackgroundRewrite {
 public:
  // Starts the thread on `snapshot`, a read transaction of `connection` whose
  // coverage describes the file open as `log`. Both move to the thread.
  static std::shared_ptr<BackgroundRewrite> start(const FileOps& files, std::unique_ptr<LedgerIndex> connection,
                                                  LedgerIndex::Txn snapshot, std::shared_ptr<const int> log,
                                                  const std::filesystem::path& ledger_path);
  // Starts a thread that empties the tables an earlier rewrite left in the
  // index at `index_file` (LedgerIndex::drain_leftovers), if any, then copies
  // the index's WAL into its file; it writes no file of the ledger's. The
  // server starts one whenever its WAL has grown long, so that no change of
  // its own waits for that copy and the sync after it.
  // It also closes `retired`, the replaced log held open: the last close of
  // a large file that is no longer named frees its blocks, which takes a
  // while (a third of a second for 800 MB), and is not the owner's to wait
  // for. The owner closes its own descriptors of it first.
  // With a `settle`, it first flushes the directory of the file a rewrite
  // just renamed into place.
  static std::shared_ptr<BackgroundRewrite> drain(const std::filesystem::path& index_file, std::uint32_t page_limit,
                                                  std::shared_ptr<const int> retired = nullptr,
                                                  std::optional<Settle> settle = std::nullopt);
  // The file the thread read (once it has finished): the owner passes it on
  // to drain() rather than closing it itself.
  std::shared_ptr<const int> release_log() { return std::move(log_); }
  // Whether this is such a thread.
  bool drains() const { return drains_; }
  // Stops a thread still at work (its file is removed) and waits for it.
  ~BackgroundRewrite();
  BackgroundRewrite(const BackgroundRewrite&) = delete;
  BackgroundRewrite& operator=(const BackgroundRewrite&) = delete;

  // Whether the thread has finished, well or not; never waits.
  bool done() const { return done_.load(std::memory_order_acquire); }
  // Waits for the thread to finish.
  void wait();
  // Waits for the thread and gives the written file, once.
  std::expected<CompactLog, RewriteFailure> take();

 private:
  BackgroundRewrite() = default;
  void run(LedgerIndex::Txn snapshot);

  // Set before the thread starts and then used by it alone (the connection is
  // let go as soon as the entries are copied); the owner reads result_ only
  // after joining the thread, and done_ at any time.
  FileOps files_{};
  std::unique_ptr<LedgerIndex> connection_;
  std::shared_ptr<const int> log_;
  std::filesystem::path ledger_path_;
  bool drains_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::expected<CompactLog, RewriteFailure> result_ = std::unexpected(RewriteFailure{"not run"});
  std::thread thread_;
};

}  // namespace orvex
