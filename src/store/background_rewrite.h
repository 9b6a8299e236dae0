// The rewrite of ledger.log written beside the thread that owns the ledger,
// so that the server does not stop answering for the time it takes to write
// a large file.
//
// start() hands a thread a snapshot of the index (a read transaction on a
// connection of its own, which stays whole while writers go on) together with
// the file it describes, held open. The thread copies the entries out and lets
// the snapshot and its connection go. It then writes the snapshot's compact form to ledger.log.compact: a
// counters line, then one line per record and per schema document, each built
// afresh from the line the snapshot points to, in the order the inline
// rewrite writes them; and flushes it to stable storage. It notes where each
// line of the old file landed in the new one. Nothing else is touched:
// ledger.log and its index go on taking changes from every process. The
// owner takes the result in under the lock on ledger.lock
// (IndexedLedger::finish_background_rewrite): it copies the lines appended
// since the snapshot, flushes again, renames the file over ledger.log and
// moves the index to it in one transaction. So that little is left for it,
// the thread itself copies the lines appended after the snapshot, round after
// round, until a round finds few.
//
// ledger.log.compact is locked (flock) by the process writing it, so two
// processes never write it at once, and a command can tell that a rewrite is
// under way beside a server and leave the rewrite to it. A crash leaves the
// file behind, unused; the next rewrite overwrites it. Nothing here prints.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/ledger_index.h"

namespace orvex {

// ledger.log.compact beside ledger.log.
std::filesystem::path compact_path(const std::filesystem::path& ledger_path);

// Whether another process holds the lock on ledger.log.compact, that is, is
// writing a rewrite of this ledger beside its own work.
bool rewrite_under_way_elsewhere(const std::filesystem::path& ledger_path);

// A line of the snapshot's file and where its rewritten form lies in the new one.
struct MovedLine {
  std::uint64_t from = 0;
  LogPlace to;
};

// Lines of the old file after the snapshot, copied as they are: where each
// lay and where it lies now.
struct CopiedLines {
  std::unordered_map<std::uint64_t, LogPlace> to;  // by offset in the old file
  std::uint64_t end = 0;                           // the old file's offset after the last one looked at
};

// Copies the complete, accepted lines of the file open as `from`, between
// `copied.end` and `until`, to the end of `out` (of `out_size` bytes), noting
// their places; lines replay would skip are left out, as replay leaves them.
// With `take_unterminated`, an unterminated last line is taken when it is
// valid on its own (the owner does so under the lock, where no writer is
// midway). Gives the bytes written, or nothing when a read or write fails.
std::optional<std::uint64_t> copy_later_lines(int from, std::uint64_t until, bool take_unterminated, int out,
                                              std::uint64_t out_size, CopiedLines& copied);

// The compact file as the thread left it: written, flushed, still locked and
// open (the owner appends the later lines to it).
struct CompactLog {
  std::filesystem::path path;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
  IndexCoverage snapshot;          // what the snapshot covered of the old file
  std::vector<MovedLine> records;  // in the index's key order
  std::vector<MovedLine> schemas;  // likewise
  CopiedLines later;               // lines after the snapshot, copied so far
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

class BackgroundRewrite {
 public:
  // Starts the thread on `snapshot`, a read transaction of `connection` whose
  // coverage describes the file open as `log`. Both move to the thread.
  static std::shared_ptr<BackgroundRewrite> start(std::unique_ptr<LedgerIndex> connection, LedgerIndex::Txn snapshot,
                                                  std::shared_ptr<const int> log,
                                                  const std::filesystem::path& ledger_path);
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
  // The thread's work: the compact file written from the snapshot, with the
  // lines appended since, or why not.
  std::expected<CompactLog, RewriteFailure> write_compact(LedgerIndex::Txn snapshot);

  // Set before the thread starts and then used by it alone (the connection is
  // let go as soon as the entries are copied); the owner reads result_ only
  // after joining the thread, and done_ at any time.
  std::unique_ptr<LedgerIndex> connection_;
  std::shared_ptr<const int> log_;
  std::filesystem::path ledger_path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::expected<CompactLog, RewriteFailure> result_ = std::unexpected(RewriteFailure{"not run"});
  std::thread thread_;
};

}  // namespace orvex
