#include "store/indexed_ledger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <optional>
#include <unordered_map>

#include "store/background_rewrite.h"
#include "store/file_lock.h"
#include "store/file_ops.h"
#include "store/index_build.h"
#include "store/indexed_line.h"
#include "schema/schema.h"
#include "store/replay_line.h"
#include "store/rewrite_rule.h"

namespace orvex {
namespace {

// A rebuild of at least this many bytes shows its progress on a terminal.
constexpr std::uint64_t kProgressFrom = 32 << 20;

std::string system_error() { return std::strerror(errno); }

// Ends a transaction before the next one starts on this thread.
void end(std::expected<LedgerIndex::Txn, IndexFault>& txn) {
  if (txn) LedgerIndex::Txn dropped = std::move(*txn);
}

constexpr const char* kIndexLies = "ledger.idx does not match ledger.log";

// The file's state as a write through the index left it.
void note_state(IndexCoverage& coverage, const FileState& file) {
  coverage.device = file.device;
  coverage.inode = file.inode;
  coverage.size = file.size;
  coverage.modified = file.modified;
  coverage.changed = file.changed;
}

// The coverage of a rewritten file renamed into place: the same totals, the
// new file's identity, and every one of its `lines` lines up to `size`.
IndexCoverage rewritten_coverage(IndexCoverage coverage, const FileState& file, std::uint64_t size,
                                 std::uint64_t lines) {
  note_state(coverage, file);
  coverage.covered = size;
  coverage.ops = lines;
  return coverage;
}

bool same_file(const IndexCoverage& coverage, const FileState& file) {
  return coverage.version == kIndexVersion && coverage.device == file.device && coverage.inode == file.inode;
}

// The file as the last write through the index left it: nothing else has
// touched it since, so the index describes it whole.
bool covers_exactly(const IndexCoverage& coverage, const FileState& file) {
  return same_file(coverage, file) && coverage.size == file.size && coverage.modified == file.modified &&
         coverage.changed == file.changed;
}

// Shows how far a long rebuild has come, on a terminal only.
struct Progress {
  std::uint64_t total = 0;
  int shown = -1;
  bool on = false;
  Progress(std::uint64_t from, std::uint64_t size)
      : total(size), on(from == 0 && size >= kProgressFrom && ::isatty(STDERR_FILENO)) {}
  void at(std::uint64_t offset) {
    if (!on) return;
    const int percent = static_cast<int>(offset * 100 / total);
    if (percent / 5 == shown / 5) return;
    shown = percent;
    std::fprintf(stderr, "\rorvex: indexing ledger.log (%llu MB) %3d%%", static_cast<unsigned long long>(total >> 20),
                 percent);
  }
  ~Progress() {
    if (on) std::fputs("\r\033[K", stderr);
  }
};

}  // namespace

std::expected<IndexedLedger, IndexFault> IndexedLedger::open(const std::filesystem::path& log_path,
                                                               const LedgerOptions& options) {
  IndexedLedger ledger;
  ledger.log_path_ = log_path;
  ledger.options_ = options;
  ledger.index_path_ = log_path.parent_path() / "ledger.idx";
  if (auto checked = ledger.check_for_reading(); !checked) return std::unexpected(checked.error());
  return ledger;
}

std::expected<void, IndexFault> IndexedLedger::open_index() {
  if (index_) return {};
  auto index = LedgerIndex::open(index_path_, options_.index_page_limit);
  if (!index) return std::unexpected(IndexFault{index.error().kind, "ledger.idx: " + index.error().why});
  index_ = std::move(*index);
  return {};
}

void IndexedLedger::note_current(LedgerIndex::Txn& txn, int fd, const FileState& file, const IndexCoverage& coverage) {
  coverage_ = coverage;
  record_count_ = txn.record_count();
  schema_count_ = txn.schema_count();
  checked_ = file;
  log_ = hold_descriptor(fd);
}

std::expected<void, IndexFault> IndexedLedger::bring_up_to_date(LedgerIndex::Txn& txn, int fd, FileState& file) {
  // Measured now that this process is the index's one writer: writers through
  // the index append only while they are, so no such line is half written.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return unusable("ledger.log: " + system_error());
  file = file_state(info);
  const std::optional<IndexCoverage> known = txn.coverage();
  if (!txn.ok()) return std::unexpected(txn.error());
  rebuilt_ = false;
  if (known && covers_exactly(*known, file)) {
    note_current(txn, fd, file, *known);
    return txn.ok() ? std::expected<void, IndexFault>{} : std::unexpected(txn.error());
  }
  // Anything but the state the last write through the index left (another
  // file, a hand edit, a plain >>, lines glued onto an unterminated one, a
  // writer without the index) is indexed afresh: what changed cannot be told
  // from what the index holds. Writers through the index are the rule, so
  // this is rare.
  rebuilt_ = true;
  ++index_builds_;
  txn.clear();
  IndexCoverage next;
  note_state(next, file);
  next.generation = std::random_device()() | std::uint64_t{std::random_device()()} << 32;
  IndexBuild build;
  Progress progress(0, file.size);
  const std::int64_t end = read_lines(fd, 0, file.size, [&](std::string_view text, std::uint64_t offset, bool unterminated) {
    auto line = summarize_padded_line(text);
    if (!line) return false;
    count_line(next, *line);
    build.note(*line, LogPlace{offset, static_cast<std::uint32_t>(text.size())});
    progress.at(offset);
    // An unterminated last line counts as replay counts it, but is never
    // covered: whatever is appended to it makes another line of it.
    return !unterminated;
  });
  if (end < 0) return unusable("ledger.log: " + system_error());
  build.write_to(txn);
  next.covered = static_cast<std::uint64_t>(end);
  txn.set_coverage(next);
  if (!txn.ok()) return std::unexpected(txn.error());
  note_current(txn, fd, file, next);
  return txn.ok() ? std::expected<void, IndexFault>{} : std::unexpected(txn.error());
}

// An empty reason tells the Ledger the file itself cannot be read or is no
// file: its own replay deals with that, and no warning is due.
std::expected<void, IndexFault> IndexedLedger::check_for_reading() {
  struct stat info {};
  if (::stat(log_path_.c_str(), &info) != 0) {
    if (errno != ENOENT) return log_unreadable();
    coverage_ = IndexCoverage{};
    record_count_ = schema_count_ = 0;
    checked_.reset();
    log_.reset();
    return {};
  }
  if (!S_ISREG(info.st_mode)) return log_unreadable();
  if (checked_ && *checked_ == file_state(info)) return {};

  const int fd = open_log(log_path_, O_RDONLY);
  if (fd < 0) return log_unreadable();
  const auto finish = [fd](std::expected<void, IndexFault> result) {
    ::close(fd);
    return result;
  };
  if (::fstat(fd, &info) != 0) return finish(log_unreadable());
  FileState file = file_state(info);
  if (auto opened = open_index(); !opened) return finish(opened);
  {
    auto txn = index_->begin(false);
    if (!txn) return finish(std::unexpected(txn.error()));
    if (auto known = txn->coverage(); known && covers_exactly(*known, file)) {
      note_current(*txn, fd, file, *known);
      if (!txn->ok()) return finish(std::unexpected(txn->error()));
      (void)txn->commit();
      return finish({});
    }
  }
  auto txn = index_->begin(true);
  if (!txn) return finish(std::unexpected(txn.error()));
  // A rewrite may have replaced the file while this process waited to write:
  // the index is brought up to date with the file that is there now.
  int current_fd = fd;
  struct stat now {};
  if (::stat(log_path_.c_str(), &now) == 0 && file_state(now).inode != file.inode) {
    const int reopened = open_log(log_path_, O_RDONLY);
    if (reopened >= 0) current_fd = reopened;
  }
  auto current = bring_up_to_date(*txn, current_fd, file);
  if (current_fd != fd) ::close(current_fd);
  if (!current) return finish(current);
  if (auto committed = txn->commit(); !committed) return finish(std::unexpected(committed.error()));
  return finish({});
}

std::expected<void, IndexFault> IndexedLedger::sync() { return check_for_reading(); }

void IndexedLedger::set_aside_index() {
  checked_.reset();
  index_.reset();  // this thread's connection goes before the file does
  LedgerIndex::set_aside(index_path_);
}

void IndexedLedger::after_fault(const IndexFault& fault) {
  checked_.reset();  // the index is behind the file: the next check catches up
  if (fault.kind == IndexFault::Kind::damaged) set_aside_index();
}

std::expected<std::optional<IndexedRecord>, IndexFault> IndexedLedger::find_entry(std::string_view fingerprint) {
  // A rewrite by another process may come between the check and the read:
  // the index must still describe the file this process holds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto checked = check_for_reading(); !checked) return std::unexpected(checked.error());
    if (!checked_ || !index_) return std::optional<IndexedRecord>();
    auto txn = index_->begin(false);
    if (!txn) return std::unexpected(txn.error());
    const auto coverage = txn->coverage();
    if (!coverage || !same_file(*coverage, *checked_)) {
      checked_.reset();
      continue;
    }
    auto found = txn->record(fingerprint);
    if (!txn->ok()) return std::unexpected(txn->error());
    (void)txn->commit();
    return found;
  }
  return unusable("ledger.log keeps changing under the index");
}

std::expected<std::optional<DecisionRecord>, IndexFault> IndexedLedger::lookup(std::string_view fingerprint) {
  const auto found = find_entry(fingerprint);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<DecisionRecord>();
  std::string buffer;
  auto record = log_ ? indexed_record(*log_, fingerprint, **found, buffer) : std::nullopt;
  if (!record) return damaged(kIndexLies);
  return record;
}

std::expected<void, IndexFault> IndexedLedger::change(
    const std::function<std::optional<LogOp>(LedgerIndex::Txn&)>& make_op) {
  std::optional<FileLock> lock(std::in_place, lock_path(log_path_));
  if (!lock->held()) {
    std::error_code ignored;
    std::filesystem::create_directories(log_path_.parent_path(), ignored);
    lock.emplace(lock_path(log_path_));
  }
  const int fd = open_log(log_path_, O_RDWR | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return log_unreadable();
  const auto finish = [fd](std::expected<void, IndexFault> result) {
    ::close(fd);
    return result;
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return finish(log_unreadable());
  FileState before = file_state(info);
  if (auto opened = open_index(); !opened) return finish(opened);
  auto txn = index_->begin(true);
  if (!txn) return finish(std::unexpected(txn.error()));
  if (auto current = bring_up_to_date(*txn, fd, before); !current) return finish(current);

  std::optional<LogOp> op = make_op(*txn);
  if (!txn->ok()) return finish(std::unexpected(txn->error()));
  if (!op) {
    if (auto committed = txn->commit(); !committed) after_fault(committed.error());
    return finish({});
  }
  const std::string text = to_line(*op);
  std::string line;
  // A torn last line gets its line feed first, so it is not glued onto this
  // one. Everything covered ends with a line feed; only what lies beyond it
  // needs a look.
  if (coverage_.covered != before.size && ends_unterminated(fd, before.size)) line += '\n';
  const std::uint64_t offset = before.size + line.size();
  line += text;
  line += '\n';
  if (write_to_log(fd, line) != line.size()) {
    // Lost on disk (a full disk, say): the Ledger keeps the change in memory.
    checked_.reset();
    return finish(unusable("ledger.log: the line could not be written"));
  }
  if (::fstat(fd, &info) != 0) return finish({});
  const FileState after = file_state(info);
  if (after.size != before.size + line.size() || after.inode != before.inode) {
    // Something else wrote at the same time: the index keeps the state it
    // had, so the next check indexes the file afresh.
    if (auto committed = txn->commit(); !committed) after_fault(committed.error());
    checked_.reset();
    return finish({});
  }

  std::string padded = text;
  padded.resize(text.size() + kLinePadding);
  const auto summary = summarize_padded_line(std::string_view(padded.data(), text.size()));
  IndexCoverage next = coverage_;
  if (summary) apply_line(*txn, next, *summary, LogPlace{offset, static_cast<std::uint32_t>(text.size())});
  next.covered = after.size;
  note_state(next, after);
  txn->set_coverage(next);
  const std::uint64_t records = txn->record_count();
  const std::uint64_t schemas = txn->schema_count();
  if (auto committed = txn->commit(); !committed) {
    after_fault(committed.error());
    return finish({});
  }
  coverage_ = next;
  record_count_ = records;
  schema_count_ = schemas;
  checked_ = after;
  log_ = hold_descriptor(fd);

  if (background_ && background_->done()) finish_background_rewrite(fd);
  const std::uint64_t live = record_count_ + schema_count_;
  if (rewrite_due(live, coverage_.ops)) {
    if (options_.rewrite == RewriteMode::beside) {
      start_background_rewrite();
    } else if (!rewrite_under_way_elsewhere(log_path_)) {
      // (A server writing one beside its work takes in this change too.)
      if (auto rewritten = rewrite(fd); !rewritten) after_fault(rewritten.error());
    }
  }
  return finish({});
}

// Rewrites the file from the index, under the lock: a counters line, then one
// line per record and per schema document, each built afresh from its line.
// The new file is flushed before it replaces the old one and the directory
// after; the index moves to the new file in the same transaction, committed
// after the rename. A crash between the two leaves an index of the old file
// beside the new one, which the next check notices and rebuilds.
std::expected<void, IndexFault> IndexedLedger::rewrite(int fd) {
  auto txn = index_->begin(true);
  if (!txn) return std::unexpected(txn.error());
  const std::filesystem::path temporary = rewrite_path(log_path_);
  const int out = open_log(temporary, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return {};
  struct stat old {};
  if (::fstat(fd, &old) == 0) ::fchmod(out, old.st_mode & 07777);

  std::string pending;
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
  bool whole = true;
  const auto flush = [&] {
    whole = whole && write_to_log(out, pending) == pending.size();
    size += pending.size();
    pending.clear();
  };
  const auto emit = [&](const std::string& line) {
    const LogPlace place{size + pending.size(), static_cast<std::uint32_t>(line.size())};
    pending += line;
    pending += '\n';
    ++lines;
    if (pending.size() >= kWriteBlock) flush();
    return place;
  };
  emit(to_line(CountersOp{coverage_.hits, coverage_.misses}));
  // The new log holds what the index points to, and nothing else: the index
  // must be whole, and hold as many entries as it counted.
  txn->check_whole();
  const std::uint64_t records_counted = txn->record_count();
  const std::uint64_t schemas_counted = txn->schema_count();
  std::uint64_t records_met = 0;
  std::uint64_t schemas_met = 0;
  bool lied = false;
  std::string buffer;
  txn->for_each_record([&](std::string_view fingerprint, const IndexedRecord& entry) -> std::optional<IndexedRecord> {
    const auto record = log_ ? indexed_record(*log_, fingerprint, entry, buffer) : std::nullopt;
    if (!record) {
      lied = true;
      return std::nullopt;
    }
    IndexedRecord moved = entry;
    moved.line = emit(put_line(*record));
    ++records_met;
    return moved;
  });
  txn->for_each_schema([&](std::string_view key, const LogPlace& place) -> std::optional<LogPlace> {
    auto document = log_ ? indexed_schema(*log_, key, place, buffer) : std::nullopt;
    if (!document) {
      lied = true;
      return std::nullopt;
    }
    ++schemas_met;
    return emit(to_line(SchemaOp{std::move(*document)}));
  });
  flush();
  lied = lied || records_met != records_counted || schemas_met != schemas_counted;
  if (!txn->ok() && txn->error().kind == IndexFault::Kind::damaged) lied = true;

  struct stat written {};
  if (lied || !txn->ok() || !whole || file_ops().fsync(out) != 0) {
    ::close(out);
    ::unlink(temporary.c_str());
    if (lied) return damaged(kIndexLies);
    return {};
  }
  if (file_ops().rename(temporary.c_str(), log_path_.c_str()) != 0) {
    ::close(out);
    return {};
  }
  sync_directory_of(log_path_);
  if (::fstat(out, &written) != 0) {
    ::close(out);
    return {};  // the index still names the old file: rebuilt on the next check
  }
  const FileState file = file_state(written);
  IndexCoverage next = rewritten_coverage(coverage_, file, size, lines);
  txn->set_coverage(next);
  if (auto committed = txn->commit(); committed) {
    coverage_ = next;
    checked_ = file;
    log_ = hold_descriptor(out);
  } else {
    checked_.reset();
  }
  ::close(out);
  return {};
}

// Takes a snapshot of the index as this process just left it (under the
// lock, so it covers the whole file), on a connection of its own, and starts
// writing its compact form on a thread, to which both move. Nothing happens
// while one is under way or after a failure, until the pause is over.
void IndexedLedger::start_background_rewrite() {
  if (background_ || std::chrono::steady_clock::now() < retry_at_ || !log_ || !checked_) return;
  auto connection = LedgerIndex::open(index_path_, options_.index_page_limit);
  if (!connection) return;
  (*connection)->leave_wal_at_close();
  auto snapshot = (*connection)->begin(false);
  if (!snapshot) return;
  const auto coverage = snapshot->coverage();
  if (!coverage || !covers_exactly(*coverage, *checked_)) return;
  background_ = BackgroundRewrite::start(std::move(*connection), std::move(*snapshot), log_, log_path_);
}

// Takes in the file written beside this thread, under the lock (`fd` is
// ledger.log as found under it): the index is brought up to date with the
// old file, the lines it holds beyond what the thread copied (appended
// meanwhile by any process) are copied to the new file in their order, the
// next set of tables (the new file's index, which the thread wrote) is made
// the live one and takes those lines, the new file is flushed again and
// renamed over the old one, the directory flushed, and the transaction
// committed after the rename. So only the lines that came meanwhile are
// written under the lock, whatever the ledger's size. A crash before the
// rename leaves the old pair; between the rename and the commit an index of
// the old file beside the new one, which the next check notices (another
// file) and rebuilds. A file another process rewrote or indexed afresh
// meanwhile makes this one out of date: it is dropped.
void IndexedLedger::finish_background_rewrite(int fd) {
  const std::shared_ptr<BackgroundRewrite> job = std::move(background_);
  if (job->drains()) return;  // done, or stopped: the next rewrite empties what is left
  auto written = job->take();
  const auto pause = [this] { retry_at_ = std::chrono::steady_clock::now() + options_.retry_pause; };
  if (!written) {
    if (written.error().index_lied) set_aside_index();
    pause();
    return;
  }
  CompactLog& compact = *written;
  const IndexCoverage& old = compact.snapshot;
  if (!open_index()) return pause();
  auto txn = index_->begin(true);
  if (!txn) return pause();
  FileState file;
  if (auto current = bring_up_to_date(*txn, fd, file); !current) {
    end(txn);
    after_fault(current.error());
    return pause();
  }
  // Before anything moves, giving up keeps the catch-up: this process now
  // answers from it.
  const auto keep_caught_up = [&] {
    if (auto committed = txn->commit(); !committed) after_fault(committed.error());
  };
  // A file indexed afresh may differ anywhere from what the snapshot read.
  if (rebuilt_ || coverage_.generation != old.generation || !same_file(old, file) || !same_file(coverage_, file) ||
      coverage_.covered < old.covered) {
    return keep_caught_up();
  }

  // The thread copied the later lines it found; the rest are copied now.
  CopiedLines& copied = compact.later;
  const std::uint64_t residue_from = compact.size;
  const auto residue = copy_later_lines(fd, coverage_.covered, true, compact.fd, compact.size, copied);
  if (!residue || copied.end != coverage_.covered || old.ops + copied.to.size() != coverage_.ops ||
      !txn->swap_in_next()) {
    keep_caught_up();
    return pause();
  }
  const std::uint64_t new_size = compact.size + *residue;
  // From here giving up drops the swap, and the catch-up with it: the next
  // use checks the index again. The new set, with those lines, must hold as
  // many entries as the live one caught up held.
  if (!index_copied_lines(*txn, compact.fd, residue_from, new_size) || txn->record_count() != record_count_ ||
      txn->schema_count() != schema_count_ || file_ops().fsync(compact.fd) != 0 ||
      file_ops().rename(compact.path.c_str(), log_path_.c_str()) != 0) {
    checked_.reset();
    return pause();
  }
  compact.kept();
  sync_directory_of(log_path_);
  struct stat info {};
  if (::fstat(compact.fd, &info) != 0) {
    checked_.reset();  // the index still names the old file: rebuilt on the next check
    return;
  }
  const FileState now = file_state(info);
  IndexCoverage next = rewritten_coverage(coverage_, now, new_size, compact.lines + copied.to.size());
  if (next.covered != now.size) next.version = 0;
  txn->set_coverage(next);
  const std::uint64_t records = txn->record_count();
  const std::uint64_t schemas = txn->schema_count();
  if (auto committed = txn->commit(); committed) {
    coverage_ = next;
    record_count_ = records;
    schema_count_ = schemas;
    checked_ = now;
    log_ = hold_descriptor(compact.fd);
    // The replaced tables are emptied beside this thread too, and the
    // replaced file closed there.
    std::shared_ptr<const int> retired = job->release_log();
    if (retired.use_count() > 1) retired.reset();  // held elsewhere too: closed where it is
    background_ = BackgroundRewrite::drain(index_path_, options_.index_page_limit, std::move(retired));
  } else {
    checked_.reset();
  }
}

bool IndexedLedger::rewriting() const { return background_ != nullptr && !background_->drains(); }

std::expected<void, IndexFault> IndexedLedger::finish_rewrite(bool wait) {
  if (!background_ || (!wait && !background_->done())) return {};
  if (background_->drains()) {
    background_->wait();
    background_.reset();
    return {};
  }
  background_->wait();
  const FileLock lock(lock_path(log_path_));
  const int fd = open_log(log_path_, O_RDONLY);
  if (fd < 0) {
    background_.reset();
    return {};
  }
  finish_background_rewrite(fd);
  ::close(fd);
  return {};
}

std::expected<void, IndexFault> IndexedLedger::record_hit(std::string_view fingerprint) {
  // An unknown fingerprint changes nothing, not even the file's existence.
  // The index entry is enough to know it: the put line is not read.
  auto held = find_entry(fingerprint);
  if (!held) return std::unexpected(held.error());
  if (!*held) return {};
  return change([&](LedgerIndex::Txn& txn) -> std::optional<LogOp> {
    if (!txn.record(fingerprint)) return std::nullopt;
    return HitOp{std::string(fingerprint), utc_timestamp()};
  });
}

std::expected<void, IndexFault> IndexedLedger::record_miss() {
  return change([](LedgerIndex::Txn&) -> std::optional<LogOp> { return MissOp{}; });
}

std::expected<void, IndexFault> IndexedLedger::put_schema(const Json& document) {
  return change([&](LedgerIndex::Txn&) -> std::optional<LogOp> { return SchemaOp{document}; });
}

std::expected<void, IndexFault> IndexedLedger::put(const DecisionRecord& record) {
  return change([&](LedgerIndex::Txn&) -> std::optional<LogOp> { return PutOp{record}; });
}

// One read transaction over an index known to match the file held: nothing
// to walk while there is no file; a walk that finds the index lying (it gives
// what is wrong) reports it damaged.
std::expected<void, IndexFault> IndexedLedger::walk_checked(const std::function<std::string(LedgerIndex::Txn&)>& walk) {
  if (auto checked = check_for_reading(); !checked) return checked;
  if (!checked_ || !index_) return {};
  auto txn = index_->begin(false);
  if (!txn) return std::unexpected(txn.error());
  const auto coverage = txn->coverage();
  if (!coverage || !same_file(*coverage, *checked_)) return unusable("ledger.log changed while it was read");
  const std::string problem = walk(*txn);
  if (!txn->ok()) return std::unexpected(txn->error());
  if (!problem.empty()) return damaged(problem);
  return {};
}

std::expected<std::unordered_map<std::string, DecisionRecord>, IndexFault> IndexedLedger::all_records() {
  std::unordered_map<std::string, DecisionRecord> records;
  auto walked = walk_checked([&](LedgerIndex::Txn& txn) {
    records.reserve(txn.record_count());
    std::string problem;
    std::string buffer;
    txn.for_each_record([&](std::string_view fingerprint, const IndexedRecord& entry) -> std::optional<IndexedRecord> {
      if (!problem.empty()) return std::nullopt;
      auto record = log_ ? indexed_record(*log_, fingerprint, entry, buffer) : std::nullopt;
      if (!record) {
        problem = kIndexLies;
        return std::nullopt;
      }
      records.emplace(std::string(fingerprint), std::move(*record));
      return std::nullopt;
    });
    return problem;
  });
  if (!walked) return std::unexpected(walked.error());
  return records;
}

std::expected<std::unordered_map<std::string, Json>, IndexFault> IndexedLedger::all_schemas() {
  std::unordered_map<std::string, Json> schemas;
  auto walked = walk_checked([&](LedgerIndex::Txn& txn) {
    std::string problem;
    std::string buffer;
    txn.for_each_schema([&](std::string_view key, const LogPlace& place) -> std::optional<LogPlace> {
      if (!problem.empty()) return std::nullopt;
      auto document = log_ ? indexed_schema(*log_, key, place, buffer) : std::nullopt;
      if (!document) {
        problem = kIndexLies;
        return std::nullopt;
      }
      schemas.emplace(std::string(key), std::move(*document));
      return std::nullopt;
    });
    return problem;
  });
  if (!walked) return std::unexpected(walked.error());
  return schemas;
}

std::expected<std::vector<std::pair<std::string, SchemaTotals>>, IndexFault> IndexedLedger::tallies() {
  std::vector<std::pair<std::string, SchemaTotals>> tallies;
  auto walked = walk_checked([&](LedgerIndex::Txn& txn) {
    txn.for_each_tally(
        [&](std::string_view id, const SchemaTotals& totals) { tallies.emplace_back(std::string(id), totals); });
    return std::string();
  });
  if (!walked) return std::unexpected(walked.error());
  return tallies;
}

}  // namespace orvex
