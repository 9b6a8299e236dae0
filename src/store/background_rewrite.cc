#include "store/background_rewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "schema/schema.h"
#include "store/index_build.h"
#include "store/indexed_line.h"
#include "store/log_file.h"
#include "store/record.h"
#include "store/replay_line.h"
#include "store/rewrite_rule.h"

namespace orvex {
namespace {

// While another process holds the compact file, the thread looks again this often.
constexpr auto kLockRetry = std::chrono::milliseconds(50);
// The stop flag is looked at after this many lines.
constexpr std::uint64_t kStopCheckEvery = 4096;
// Entries of the new file's index written per transaction: the owner's
// writers wait at most that long for the write lock (well under a millisecond).
constexpr std::size_t kNextBatch = 512;
// ...and the index's WAL copied into its file after this many batches (see
// LedgerIndex::checkpoint).
constexpr std::uint64_t kCheckpointEvery = 8;

std::string system_error() { return std::strerror(errno); }

// The thread copies later lines until a round finds fewer bytes than this,
// or after this many rounds.
constexpr std::uint64_t kFewLaterBytes = 64 << 10;
constexpr int kMostRounds = 20;
// Later lines are indexed in windows of this many bytes (a few hundred lines).
constexpr std::uint64_t kLaterWindow = 128 << 10;

}  // namespace

bool copy_later_lines(const FileOps& files, int from, std::uint64_t until, bool take_unterminated,
                      CompactWriter& out, CopiedLines& copied) {
  if (until <= copied.end) return true;
  const std::int64_t end =
      read_lines(files, from, copied.end, until, [&](std::string_view text, std::uint64_t offset, bool unterminated) {
        if (unterminated && !take_unterminated) return false;
        if (!summarize_padded_line(text)) return false;  // replay skips it: so does the copy
        copied.to.emplace(offset, out.emit(text));
        return true;
      });
  if (!out.flush() || end < 0) return false;
  copied.end = static_cast<std::uint64_t>(end);
  return true;
}

std::optional<std::uint64_t> index_copied_lines(const FileOps& files, LedgerIndex::Txn& txn, int fd,
                                                std::uint64_t from, std::uint64_t to) {
  IndexCoverage counted;  // the owner counts the totals on the live file
  const std::int64_t end = read_lines(files, fd, from, to, [&](std::string_view text, std::uint64_t offset, bool cut) {
    if (cut) return false;  // a line the window cut: the next window takes it
    if (auto line = summarize_padded_line(text)) {
      apply_line(txn, counted, *line, LogPlace{offset, static_cast<std::uint32_t>(text.size())});
    }
    return true;
  });
  if (end < 0 || !txn.ok()) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

std::filesystem::path compact_path(const std::filesystem::path& ledger_path) {
  std::filesystem::path path = ledger_path;
  path += ".compact";
  return path;
}

bool rewrite_under_way_elsewhere(const std::filesystem::path& ledger_path) {
  const int fd = ::open(compact_path(ledger_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

CompactLog::CompactLog(CompactLog&& other) noexcept
    : path(std::move(other.path)),
      fd(other.fd),
      size(other.size),
      lines(other.lines),
      snapshot(other.snapshot),
      later(std::move(other.later)),
      keep_(other.keep_) {
  other.fd = -1;
}

CompactLog& CompactLog::operator=(CompactLog&& other) noexcept {
  if (this == &other) return *this;
  release();
  path = std::move(other.path);
  fd = std::exchange(other.fd, -1);
  size = other.size;
  lines = other.lines;
  snapshot = other.snapshot;
  later = std::move(other.later);
  keep_ = other.keep_;
  return *this;
}

CompactLog::~CompactLog() { release(); }

void CompactLog::kept() {
  keep_ = true;
  ::flock(fd, LOCK_UN);  // it is ledger.log now
}

void CompactLog::release() {
  if (fd < 0) return;
  // Removed while still locked, so no other process is writing it.
  if (!keep_) ::unlink(path.c_str());
  ::close(fd);
  fd = -1;
}

std::shared_ptr<BackgroundRewrite> BackgroundRewrite::start(const FileOps& files,
                                                            std::unique_ptr<LedgerIndex> connection,
                                                            LedgerIndex::Txn snapshot, std::shared_ptr<const int> log,
                                                            const std::filesystem::path& ledger_path) {
  std::shared_ptr<BackgroundRewrite> job(new BackgroundRewrite);
  job->files_ = files;
  job->connection_ = std::move(connection);
  job->log_ = std::move(log);
  job->ledger_path_ = ledger_path;
  job->thread_ =
      std::thread([raw = job.get(), snapshot = std::move(snapshot)]() mutable { raw->run(std::move(snapshot)); });
  return job;
}

std::shared_ptr<BackgroundRewrite> BackgroundRewrite::drain(const std::filesystem::path& index_file,
                                                            std::uint32_t page_limit,
                                                            std::shared_ptr<const int> retired,
                                                            std::optional<Settle> settle) {
  std::shared_ptr<BackgroundRewrite> job(new BackgroundRewrite);
  job->drains_ = true;
  job->log_ = std::move(retired);
  job->thread_ = std::thread([raw = job.get(), index_file, page_limit, settle = std::move(settle)] {
    if (settle) sync_directory_of(settle->files, settle->renamed);
    if (auto connection = LedgerIndex::open(index_file, page_limit)) {
      (*connection)->leave_wal_at_close();
      if ((*connection)->drain_leftovers([raw] { return raw->stop_.load(std::memory_order_acquire); })) {
        (*connection)->checkpoint();
      }
    }
    raw->log_.reset();  // by now the owner has closed its own descriptors of it
    raw->done_.store(true, std::memory_order_release);
  });
  return job;
}

BackgroundRewrite::~BackgroundRewrite() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

void BackgroundRewrite::wait() {
  if (thread_.joinable()) thread_.join();
}

std::expected<CompactLog, RewriteFailure> BackgroundRewrite::take() {
  if (thread_.joinable()) thread_.join();
  auto result = std::move(result_);
  result_ = std::unexpected(RewriteFailure{"taken"});
  return result;
}

void BackgroundRewrite::run(LedgerIndex::Txn snapshot) {
  const CompactJob job{files_, connection_.get(), LogSource{&files_, *log_, nullptr}, compact_path(ledger_path_),
                       /*send_as_written=*/true, [this] { return stop_.load(std::memory_order_acquire); }};
  result_ = write_compact(job, std::move(snapshot));
  connection_.reset();
  done_.store(true, std::memory_order_release);
}

std::expected<CompactLog, RewriteFailure> write_compact(const CompactJob& job, LedgerIndex::Txn snapshot) {
  const auto fail = [](std::string why, bool lied = false) {
    return std::unexpected(RewriteFailure{std::move(why), lied});
  };
  const auto& stopped = job.stopped;
  const FileOps& files = job.files;
  LedgerIndex* const connection = job.index;
  const int log = job.lines.fd;
  const std::string name = job.path.filename().string();

  CompactLog out;
  out.path = job.path;
  const auto coverage = snapshot.coverage();
  if (!coverage || log < 0) return fail("no snapshot");
  out.snapshot = *coverage;

  // The compact file, locked, and still the one under that name: another
  // process that held it may have renamed it into place meanwhile.
  for (;;) {
    if (stopped()) return fail("stopped");
    const int fd = open_log(files, out.path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) return fail(name + ": " + system_error());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      std::this_thread::sleep_for(kLockRetry);
      continue;
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(out.path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      out.fd = fd;
      break;
    }
    ::close(fd);
  }
  struct stat old {};
  if (::ftruncate(out.fd, 0) != 0) return fail(name + ": " + system_error());
  // The rewritten ledger keeps the permissions its owner gave the old one.
  if (::fstat(log, &old) == 0) ::fchmod(out.fd, old.st_mode & 07777);

  CompactWriter writer(files, out.fd, 0, job.send_as_written);
  writer.emit(to_line(CountersOp{coverage->hits, coverage->misses}));

  // The snapshot's entries are copied out first and the snapshot let go:
  // while a read transaction lives, the index's write-ahead log cannot be
  // checkpointed past it, and would grow by every change made during the
  // whole rewrite.
  struct Entry {
    std::string fingerprint;
    IndexedRecord record;
  };
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, LogPlace>> schema_entries;
  // The compact log holds what the snapshot points to, and nothing else: the
  // index must be whole, and hold as many entries as it counted.
  snapshot.check_whole();
  const std::uint64_t records_counted = snapshot.record_count();
  const std::uint64_t schemas_counted = snapshot.schema_count();
  entries.reserve(std::min(records_counted, coverage->ops));  // (a count the index lies about reserves no more)
  snapshot.for_each_record([&](std::string_view fingerprint, const IndexedRecord& entry) {
    entries.push_back(Entry{std::string(fingerprint), entry});
  });
  snapshot.for_each_schema(
      [&](std::string_view key, const LogPlace& place) { schema_entries.emplace_back(std::string(key), place); });
  std::string problem;
  const bool snapshot_damaged = (!snapshot.ok() && snapshot.error().kind == IndexFault::Kind::damaged) ||
                                entries.size() != records_counted || schema_entries.size() != schemas_counted;
  if (!snapshot.ok()) problem = "ledger.idx: " + snapshot.error().why;
  else if (snapshot_damaged) problem = "ledger.idx: counts do not match its entries";
  // Let go of the snapshot: a read transaction held through the whole
  // rewrite would keep the WAL from being checkpointed.
  { LedgerIndex::Txn dropped = std::move(snapshot); }

  bool lied = snapshot_damaged;
  const LogSource& source = job.lines;
  std::string text;
  for (Entry& entry : entries) {
    if (!problem.empty()) break;
    if (writer.lines() % kStopCheckEvery == 0 && (stopped() || !writer.whole())) {
      problem = stopped() ? "stopped" : name + ": cannot write";
      break;
    }
    const auto record = indexed_record(source, entry.fingerprint, entry.record, text);
    if (!record) {
      problem = "ledger.idx does not match ledger.log";
      lied = true;
      break;
    }
    entry.record.line = writer.emit(put_line(*record));
  }
  for (auto& [key, place] : schema_entries) {
    if (!problem.empty()) break;
    auto document = indexed_schema(source, key, place, text);
    if (!document) {
      problem = "ledger.idx does not match ledger.log";
      lied = true;
      break;
    }
    place = writer.emit(to_line(SchemaOp{std::move(*document)}));
  }
  bool whole = writer.flush();
  out.lines = writer.lines();  // the later lines copied below are counted apart (out.later)

  // The new file's index, as the next set of tables beside the live one:
  // what the last rewrite left is emptied first, then the entries go in,
  // in key order, a batch per transaction, so the owner's writers never
  // wait long for the index.
  if (problem.empty() && whole && !connection->drain_leftovers(stopped)) {
    problem = stopped() ? "stopped" : "ledger.idx: the tables of an earlier rewrite cannot be emptied";
  }
  std::uint64_t batches = 0;
  const auto in_batches = [&](std::size_t count, const std::function<void(LedgerIndex::Txn&, std::size_t)>& add) {
    for (std::size_t from = 0; problem.empty() && from < count; from += kNextBatch) {
      if (stopped()) {
        problem = "stopped";
        return;
      }
      auto txn = connection->begin(true, IndexTables::next);
      if (!txn) {
        problem = "ledger.idx: " + txn.error().why;
        return;
      }
      for (std::size_t at = from; at < std::min(count, from + kNextBatch); ++at) add(*txn, at);
      if (auto committed = txn->commit(); !committed) problem = "ledger.idx: " + committed.error().why;
      if (++batches % kCheckpointEvery == 0) connection->checkpoint();
    }
  };
  if (problem.empty() && whole) {
    std::map<std::string, SchemaTotals, std::less<>> tallies;
    in_batches(entries.size(), [&](LedgerIndex::Txn& txn, std::size_t at) {
      const Entry& entry = entries[at];
      txn.append_record(entry.fingerprint, entry.record);
      SchemaTotals& totals = tallies[entry.record.schema_id];
      ++totals.decisions;
      totals.hits += entry.record.hits;
    });
    in_batches(schema_entries.size(), [&](LedgerIndex::Txn& txn, std::size_t at) {
      txn.append_schema(schema_entries[at].first, schema_entries[at].second);
    });
    std::vector<std::pair<std::string, SchemaTotals>> sums(tallies.begin(), tallies.end());
    in_batches(sums.size(), [&](LedgerIndex::Txn& txn, std::size_t at) { txn.append_tally(sums[at].first, sums[at].second); });
  }
  std::vector<Entry>().swap(entries);

  // The lines appended since the snapshot, round after round, while they
  // keep coming, each round indexed in the next set: the owner copies and
  // indexes the rest under the lock.
  out.later.end = coverage->covered;
  for (int round = 0; problem.empty() && whole && round < kMostRounds && !stopped(); ++round) {
    struct stat now {};
    if (::fstat(log, &now) != 0) break;
    const std::uint64_t from = writer.size();
    if (!copy_later_lines(files, log, static_cast<std::uint64_t>(now.st_size), false, writer, out.later)) {
      whole = false;
      break;
    }
    const std::uint64_t copied = writer.size() - from;
    // Indexed a window at a time, one short transaction each, as the entries
    // were: the first round brings every line that came during the whole
    // write (hundreds of thousands at a server's rate), and one transaction
    // for all of them held the owner's changes up for a third of a second.
    for (std::uint64_t at = from; problem.empty() && at < writer.size();) {
      auto txn = connection->begin(true, IndexTables::next);
      if (!txn) {
        problem = "ledger.idx: " + txn.error().why;
        break;
      }
      const std::uint64_t window = std::min(writer.size(), at + kLaterWindow);
      auto reached = index_copied_lines(files, *txn, out.fd, at, window);
      if (reached && *reached == at && window < writer.size()) {
        reached = index_copied_lines(files, *txn, out.fd, at, writer.size());  // one line longer than a window
      }
      if (!reached || *reached == at) problem = name + ": cannot read";
      else if (auto committed = txn->commit(); !committed) problem = "ledger.idx: " + committed.error().why;
      else at = *reached;
    }
    if (copied < kFewLaterBytes) break;
  }
  if (!problem.empty()) return fail(problem, lied);
  if (!whole) return fail(name + ": cannot write");
  if (stopped()) return fail("stopped");
  if (!writer.finish()) return fail(name + ": " + system_error());
  out.size = writer.size();
  return out;
}

}  // namespace orvex
