#include "store/indexed_ledger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "store/background_rewrite.h"
#include "store/file_lock.h"
#include "store/file_ops.h"
#include "store/index_build.h"
#include "schema/schema.h"
#include "store/replay_line.h"

namespace orvex {
namespace {

constexpr std::size_t kMinLiveForRewrite = 32;  // the rewrite rule, as in the full-replay ledger
constexpr std::size_t kWriteBlock = 1 << 20;
// A rebuild of at least this many bytes shows its progress on a terminal.
constexpr std::uint64_t kProgressFrom = 32 << 20;

std::string system_error() { return std::strerror(errno); }

// Ends a transaction before the next one starts on this thread.
void end(std::expected<LedgerIndex::Txn, std::string>& txn) {
  if (txn) LedgerIndex::Txn dropped = std::move(*txn);
}

// Counts one accepted line in the totals, as replay counts it.
void count_line(IndexCoverage& coverage, const LineSummary& line) {
  ++coverage.ops;
  switch (line.kind) {
    case LineSummary::Kind::hit:
      ++coverage.hits;
      break;
    case LineSummary::Kind::miss:
      ++coverage.misses;
      break;
    case LineSummary::Kind::counters:
      coverage.hits = line.hits;
      coverage.misses = line.misses;
      break;
    case LineSummary::Kind::put:
    case LineSummary::Kind::schema:
      break;
  }
}

// Applies one accepted line at `place` to the index, as replay applies it.
void apply_line(LedgerIndex::Txn& txn, IndexCoverage& coverage, const LineSummary& line, LogPlace place) {
  count_line(coverage, line);
  switch (line.kind) {
    case LineSummary::Kind::put: {
      if (auto old = txn.record(line.fingerprint)) {
        txn.add_to_tally(old->schema_id, -1, -static_cast<std::int64_t>(old->hits));
      }
      IndexedRecord record;
      record.line = place;
      record.hits = line.record_hits;
      if (line.has_last_hit) record.last_hit_at = std::string(line.last_hit_at);
      record.schema_id = std::string(line.schema_id);
      txn.put_record(line.fingerprint, record);
      txn.add_to_tally(record.schema_id, 1, static_cast<std::int64_t>(record.hits));
      break;
    }
    case LineSummary::Kind::schema:
      txn.put_schema(line.schema_key, place);
      break;
    case LineSummary::Kind::hit:
      if (auto record = txn.record(line.fingerprint)) {
        ++record->hits;
        record->last_hit_at = std::string(line.at);
        txn.put_record(line.fingerprint, *record);
        txn.add_to_tally(record->schema_id, 0, 1);
      }
      break;
    case LineSummary::Kind::miss:
    case LineSummary::Kind::counters:
      break;
  }
}

// The bytes of the file just before `coverage.covered`, kept to notice a file
// that no longer holds what the index covers.
bool read_tail(int fd, IndexCoverage& coverage) {
  coverage.tail_length = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof coverage.tail, coverage.covered));
  if (coverage.tail_length == 0) return true;
  return read_log_at(fd, coverage.tail, coverage.tail_length, coverage.covered - coverage.tail_length) ==
         static_cast<ssize_t>(coverage.tail_length);
}

bool tail_matches(int fd, const IndexCoverage& coverage) {
  IndexCoverage now = coverage;
  return read_tail(fd, now) && now.tail_length == coverage.tail_length &&
         std::memcmp(now.tail, coverage.tail, coverage.tail_length) == 0;
}

// The coverage of a rewritten file renamed into place: the same totals, the
// new file's identity, and every one of its `lines` lines up to `size`.
IndexCoverage rewritten_coverage(IndexCoverage coverage, const FileState& file, std::uint64_t size,
                                 std::uint64_t lines) {
  coverage.device = file.device;
  coverage.inode = file.inode;
  coverage.covered = size;
  coverage.changed = file.changed;
  coverage.ops = lines;
  return coverage;
}

bool same_file(const IndexCoverage& coverage, const FileState& file) {
  return coverage.version == kIndexVersion && coverage.device == file.device && coverage.inode == file.inode;
}

bool covers_exactly(const IndexCoverage& coverage, const FileState& file) {
  return same_file(coverage, file) && coverage.covered == file.size && coverage.changed == file.changed;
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

std::expected<IndexedLedger, std::string> IndexedLedger::open(const std::filesystem::path& log_path,
                                                               const LedgerOptions& options) {
  IndexedLedger ledger;
  ledger.log_path_ = log_path;
  ledger.options_ = options;
  ledger.index_path_ = log_path.parent_path() / "ledger.idx";
  if (auto checked = ledger.check_for_reading(); !checked) return std::unexpected(checked.error());
  return ledger;
}

std::expected<void, std::string> IndexedLedger::open_index() {
  if (index_) return {};
  auto index = LedgerIndex::open(index_path_);
  if (!index) return Unusable("ledger.idx: " + index.error());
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

std::expected<void, std::string> IndexedLedger::bring_up_to_date(LedgerIndex::Txn& txn, int fd, FileState& file) {
  // Measured now that this process is the index's one writer: writers through
  // the index append only while they are, so no such line is half written.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Unusable("ledger.log: " + system_error());
  file = file_state(info);
  const std::optional<IndexCoverage> known = txn.coverage();
  if (!txn.ok()) return Unusable(txn.error());
  if (known && covers_exactly(*known, file)) {
    note_current(txn, fd, file, *known);
    return txn.ok() ? std::expected<void, std::string>{} : Unusable(txn.error());
  }
  IndexCoverage next;
  std::optional<IndexBuild> build;
  if (known && same_file(*known, file) && file.size > known->covered && tail_matches(fd, *known)) {
    next = *known;  // a prefix of the file: take the lines after it
  } else {
    txn.clear();
    next.device = file.device;
    next.inode = file.inode;
    build.emplace();
  }
  Progress progress(next.covered, file.size);
  const std::int64_t end = read_lines(fd, next.covered, file.size, [&](std::string_view text, std::uint64_t offset, bool) {
    auto line = summarize_padded_line(text);
    if (!line) return false;
    const LogPlace place{offset, static_cast<std::uint32_t>(text.size())};
    if (build) {
      count_line(next, *line);
      build->note(*line, place);
    } else {
      apply_line(txn, next, *line, place);
    }
    progress.at(offset);
    return true;
  });
  if (end < 0) return Unusable("ledger.log: " + system_error());
  if (build) build->write_to(txn);
  next.covered = static_cast<std::uint64_t>(end);
  next.changed = file.changed;
  if (!read_tail(fd, next)) return Unusable("ledger.log: " + system_error());
  txn.set_coverage(next);
  if (!txn.ok()) return Unusable(txn.error());
  note_current(txn, fd, file, next);
  return txn.ok() ? std::expected<void, std::string>{} : Unusable(txn.error());
}

// An empty reason tells the Ledger the file itself cannot be read or is no
// file: its own replay deals with that, and no warning is due.
std::expected<void, std::string> IndexedLedger::check_for_reading() {
  struct stat info {};
  if (::stat(log_path_.c_str(), &info) != 0) {
    if (errno != ENOENT) return Unusable("");
    coverage_ = IndexCoverage{};
    record_count_ = schema_count_ = 0;
    checked_.reset();
    log_.reset();
    return {};
  }
  if (!S_ISREG(info.st_mode)) return Unusable("");
  if (checked_ && *checked_ == file_state(info)) return {};

  const int fd = open_log(log_path_, O_RDONLY);
  if (fd < 0) return Unusable("");
  const auto finish = [fd](std::expected<void, std::string> result) {
    ::close(fd);
    return result;
  };
  if (::fstat(fd, &info) != 0) return finish(Unusable(""));
  FileState file = file_state(info);
  if (auto opened = open_index(); !opened) return finish(opened);
  {
    auto txn = index_->begin(false);
    if (!txn) return finish(Unusable(txn.error()));
    if (auto known = txn->coverage(); known && covers_exactly(*known, file)) {
      note_current(*txn, fd, file, *known);
      if (!txn->ok()) return finish(Unusable(txn->error()));
      (void)txn->commit();
      return finish({});
    }
  }
  auto txn = index_->begin(true);
  if (!txn) return finish(Unusable(txn.error()));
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
  if (auto committed = txn->commit(); !committed) return finish(Unusable(committed.error()));
  return finish({});
}

std::expected<void, std::string> IndexedLedger::sync() { return check_for_reading(); }

std::expected<std::string, std::string> IndexedLedger::read_line(LogPlace place) {
  std::string text;
  if (!log_ || !read_padded_line(*log_, place.offset, place.length, text)) {
    return Unusable("ledger.log: cannot read a line the index points to");
  }
  text.resize(place.length);  // the padding stays behind it in the buffer
  return text;
}

void IndexedLedger::distrust() {
  checked_.reset();
  if (!index_) return;
  auto txn = index_->begin(true);
  if (!txn) return;
  auto coverage = txn->coverage();
  if (!coverage) return;
  coverage->version = 0;  // rebuilt on the next check
  txn->set_coverage(*coverage);
  (void)txn->commit();
}

std::expected<std::optional<IndexedRecord>, std::string> IndexedLedger::find_entry(std::string_view fingerprint) {
  // A rewrite by another process may come between the check and the read:
  // the index must still describe the file this process holds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto checked = check_for_reading(); !checked) return std::unexpected(checked.error());
    if (!checked_ || !index_) return std::optional<IndexedRecord>();
    auto txn = index_->begin(false);
    if (!txn) return Unusable(txn.error());
    const auto coverage = txn->coverage();
    if (!coverage || !same_file(*coverage, *checked_)) {
      checked_.reset();
      continue;
    }
    auto found = txn->record(fingerprint);
    if (!txn->ok()) return Unusable(txn->error());
    (void)txn->commit();
    return found;
  }
  return Unusable("ledger.log keeps changing under the index");
}

std::expected<std::optional<DecisionRecord>, std::string> IndexedLedger::lookup(std::string_view fingerprint) {
  const auto found = find_entry(fingerprint);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<DecisionRecord>();
  const IndexedRecord& entry = **found;
  auto line = read_line(entry.line);
  if (!line) return std::unexpected(line.error());
  auto op = from_padded_line(*line);
  if (!op || !std::holds_alternative<PutOp>(*op) || std::get<PutOp>(*op).r.fingerprint != fingerprint) {
    distrust();
    return Unusable("ledger.idx does not match ledger.log");
  }
  DecisionRecord record = std::move(std::get<PutOp>(*op).r);
  record.hits = entry.hits;
  record.last_hit_at = entry.last_hit_at;
  return std::optional<DecisionRecord>(std::move(record));
}

std::expected<void, std::string> IndexedLedger::change(
    const std::function<std::optional<LogOp>(LedgerIndex::Txn&)>& make_op) {
  std::optional<FileLock> lock(std::in_place, lock_path(log_path_));
  if (!lock->held()) {
    std::error_code ignored;
    std::filesystem::create_directories(log_path_.parent_path(), ignored);
    lock.emplace(lock_path(log_path_));
  }
  const int fd = open_log(log_path_, O_RDWR | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return Unusable("");
  const auto finish = [fd](std::expected<void, std::string> result) {
    ::close(fd);
    return result;
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return finish(Unusable(""));
  FileState before = file_state(info);
  if (auto opened = open_index(); !opened) return finish(opened);
  auto txn = index_->begin(true);
  if (!txn) return finish(Unusable(txn.error()));
  if (auto current = bring_up_to_date(*txn, fd, before); !current) return finish(current);

  std::optional<LogOp> op = make_op(*txn);
  if (!txn->ok()) return finish(Unusable(txn->error()));
  if (!op) {
    if (auto committed = txn->commit(); !committed) checked_.reset();
    return finish({});
  }
  const std::string text = to_line(*op);
  std::string line;
  // A torn last line gets its line feed first, so it is not glued onto this one.
  const bool known_to_end_line = coverage_.covered == before.size &&
                                 (before.size == 0 || (coverage_.tail_length > 0 && coverage_.tail[coverage_.tail_length - 1] == '\n'));
  if (!known_to_end_line && ends_unterminated(fd, before.size)) line += '\n';
  const std::uint64_t offset = before.size + line.size();
  line += text;
  line += '\n';
  if (write_to_log(fd, line) != line.size()) {
    // Lost on disk (a full disk, say): the Ledger keeps the change in memory.
    checked_.reset();
    return finish(Unusable("ledger.log: the line could not be written"));
  }
  if (::fstat(fd, &info) != 0) return finish({});
  const FileState after = file_state(info);
  if (after.size != before.size + line.size() || after.inode != before.inode) {
    // Something else wrote at the same time: the next check reads both.
    (void)txn->commit();
    checked_.reset();
    return finish({});
  }

  std::string padded = text;
  padded.resize(text.size() + kLinePadding);
  const auto summary = summarize_padded_line(std::string_view(padded.data(), text.size()));
  IndexCoverage next = coverage_;
  if (summary) apply_line(*txn, next, *summary, LogPlace{offset, static_cast<std::uint32_t>(text.size())});
  next.covered = after.size;
  next.changed = after.changed;
  if (!read_tail(fd, next)) next.version = 0;
  txn->set_coverage(next);
  const std::uint64_t records = txn->record_count();
  const std::uint64_t schemas = txn->schema_count();
  if (auto committed = txn->commit(); !committed) {
    checked_.reset();  // the index is behind the file: the next check catches up
    return finish({});
  }
  coverage_ = next;
  record_count_ = records;
  schema_count_ = schemas;
  checked_ = after;
  log_ = hold_descriptor(fd);

  if (background_ && background_->done()) finish_background_rewrite(fd);
  const std::uint64_t live = record_count_ + schema_count_;
  if (live >= kMinLiveForRewrite && coverage_.ops > 2 * live) {
    if (options_.rewrite == RewriteMode::beside) {
      start_background_rewrite();
    } else if (!rewrite_under_way_elsewhere(log_path_)) {
      // (A server writing one beside its work takes in this change too.)
      (void)rewrite(fd);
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
std::expected<void, std::string> IndexedLedger::rewrite(int fd) {
  auto txn = index_->begin(true);
  if (!txn) return Unusable(txn.error());
  const std::filesystem::path temporary = rewrite_path(log_path_);
  const int out = open_log(temporary, O_RDWR | O_CREAT | O_TRUNC, 0644);  // read back for its tail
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
  bool lied = false;
  txn->for_each_record([&](std::string_view fingerprint, const IndexedRecord& entry) -> std::optional<IndexedRecord> {
    auto text = read_line(entry.line);
    auto op = text ? from_padded_line(*text) : std::unexpected(std::string("unreadable"));
    if (!op || !std::holds_alternative<PutOp>(*op) || std::get<PutOp>(*op).r.fingerprint != fingerprint) {
      lied = true;
      return std::nullopt;
    }
    DecisionRecord& record = std::get<PutOp>(*op).r;
    record.hits = entry.hits;
    record.last_hit_at = entry.last_hit_at;
    IndexedRecord moved = entry;
    moved.line = emit(put_line(record));
    return moved;
  });
  txn->for_each_schema([&](std::string_view, const LogPlace& place) -> std::optional<LogPlace> {
    auto text = read_line(place);
    auto op = text ? from_padded_line(*text) : std::unexpected(std::string("unreadable"));
    if (!op || !std::holds_alternative<SchemaOp>(*op)) {
      lied = true;
      return std::nullopt;
    }
    return emit(to_line(*op));
  });
  flush();

  struct stat written {};
  if (lied || !txn->ok() || !whole || file_ops().fsync(out) != 0) {
    ::close(out);
    ::unlink(temporary.c_str());
    if (lied) {
      end(txn);
      distrust();
    }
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
  if (!read_tail(out, next)) next.version = 0;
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
// lock, so it covers the whole file) and starts writing its compact form on a
// thread. Nothing happens while one is under way or after a failure, until
// the pause is over.
void IndexedLedger::start_background_rewrite() {
  if (background_ || std::chrono::steady_clock::now() < retry_at_ || !log_ || !checked_) return;
  auto snapshot = index_->begin(false);
  if (!snapshot) return;
  const auto coverage = snapshot->coverage();
  if (!coverage || !covers_exactly(*coverage, *checked_)) return;
  background_ = BackgroundRewrite::start(index_, std::move(*snapshot), log_, log_path_);
}

// Takes in the file written beside this thread, under the lock (`fd` is
// ledger.log as found under it): the index is brought up to date with the
// old file, the lines it holds beyond the snapshot (appended meanwhile by any
// process) are copied to the new file in their order, the new file is flushed
// again and renamed over the old one, the directory flushed, and the index
// moved to the new file in one transaction committed after the rename: every
// line taken from the snapshot goes where the thread wrote it, every line
// after it where it was copied. The new file thus replays to what the old one
// holds now (the thread copied most later lines already; only the rest is
// copied here). A crash before the rename leaves the old pair; between the rename
// and the commit an index of the old file beside the new one, which the next
// check notices (another file) and rebuilds. A file another process rewrote
// meanwhile makes this one out of date: it is dropped.
void IndexedLedger::finish_background_rewrite(int fd) {
  const std::shared_ptr<BackgroundRewrite> job = std::move(background_);
  auto written = job->take();
  const auto pause = [this] { retry_at_ = std::chrono::steady_clock::now() + options_.retry_pause; };
  if (!written) {
    if (written.error().index_lied) distrust();
    pause();
    return;
  }
  CompactLog& compact = *written;
  const IndexCoverage& old = compact.snapshot;
  auto txn = index_->begin(true);
  if (!txn) return pause();
  FileState file;
  if (!bring_up_to_date(*txn, fd, file)) {
    checked_.reset();
    return pause();
  }
  // Before anything moves, giving up keeps the catch-up: this process now
  // answers from it.
  const auto keep_caught_up = [&] {
    if (!txn->commit()) checked_.reset();
  };
  if (!same_file(old, file) || !same_file(coverage_, file) || coverage_.covered < old.covered || !tail_matches(fd, old)) {
    return keep_caught_up();
  }

  // The thread copied the later lines it found; the rest are copied now.
  CopiedLines& copied = compact.later;
  const auto residue = copy_later_lines(fd, coverage_.covered, true, compact.fd, compact.size, copied);
  if (!residue || copied.end != coverage_.covered || old.ops + copied.to.size() != coverage_.ops) {
    keep_caught_up();
    return pause();
  }
  const std::uint64_t new_size = compact.size + *residue;

  // Where a line of the old file now lies: a later line where it was copied;
  // an earlier one where the thread wrote it. Both walks go in key order, so
  // the snapshot's lines are met in their order, less those replaced since.
  const auto new_place = [&](const std::vector<MovedLine>& moved, std::size_t& at,
                             LogPlace was) -> std::optional<LogPlace> {
    if (was.offset >= old.covered) {
      const auto it = copied.to.find(was.offset);
      return it == copied.to.end() ? std::nullopt : std::optional<LogPlace>(it->second);
    }
    while (at < moved.size() && moved[at].from != was.offset) ++at;
    if (at == moved.size()) return std::nullopt;
    return moved[at++].to;
  };
  bool lost = false;
  std::size_t record_at = 0;
  txn->for_each_record([&](std::string_view, const IndexedRecord& entry) -> std::optional<IndexedRecord> {
    const auto to = lost ? std::nullopt : new_place(compact.records, record_at, entry.line);
    if (!to) {
      lost = true;
      return std::nullopt;
    }
    IndexedRecord moved = entry;
    moved.line = *to;
    return moved;
  });
  std::size_t schema_at = 0;
  txn->for_each_schema([&](std::string_view, const LogPlace& place) -> std::optional<LogPlace> {
    const auto to = lost ? std::nullopt : new_place(compact.schemas, schema_at, place);
    if (!to) lost = true;
    return to;
  });
  // From here giving up drops the moves, and the catch-up with them: the next
  // use checks the index again.
  if (lost || !txn->ok() || file_ops().fsync(compact.fd) != 0 ||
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
  if (next.covered != now.size || !read_tail(compact.fd, next)) next.version = 0;
  txn->set_coverage(next);
  if (auto committed = txn->commit(); committed) {
    coverage_ = next;
    checked_ = now;
    log_ = hold_descriptor(compact.fd);
  } else {
    checked_.reset();
  }
}

std::expected<void, std::string> IndexedLedger::finish_rewrite(bool wait) {
  if (!background_ || (!wait && !background_->done())) return {};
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

std::expected<void, std::string> IndexedLedger::record_hit(std::string_view fingerprint) {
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

std::expected<void, std::string> IndexedLedger::record_miss() {
  return change([](LedgerIndex::Txn&) -> std::optional<LogOp> { return MissOp{}; });
}

std::expected<void, std::string> IndexedLedger::put_schema(const Json& document) {
  return change([&](LedgerIndex::Txn&) -> std::optional<LogOp> { return SchemaOp{document}; });
}

std::expected<void, std::string> IndexedLedger::put(const DecisionRecord& record) {
  return change([&](LedgerIndex::Txn&) -> std::optional<LogOp> { return PutOp{record}; });
}

// One read transaction over an index known to match the file held: nothing
// to walk while there is no file; a walk that finds the index lying (it gives
// what is wrong) leaves the index distrusted.
std::expected<void, std::string> IndexedLedger::walk_checked(const std::function<std::string(LedgerIndex::Txn&)>& walk) {
  if (auto checked = check_for_reading(); !checked) return checked;
  if (!checked_ || !index_) return {};
  auto txn = index_->begin(false);
  if (!txn) return Unusable(txn.error());
  const auto coverage = txn->coverage();
  if (!coverage || !same_file(*coverage, *checked_)) return Unusable("ledger.log changed while it was read");
  const std::string problem = walk(*txn);
  if (!txn->ok()) return Unusable(txn->error());
  if (!problem.empty()) {
    end(txn);
    distrust();
    return Unusable(problem);
  }
  return {};
}

std::expected<std::unordered_map<std::string, DecisionRecord>, std::string> IndexedLedger::all_records() {
  std::unordered_map<std::string, DecisionRecord> records;
  auto walked = walk_checked([&](LedgerIndex::Txn& txn) {
    records.reserve(txn.record_count());
    std::string problem;
    txn.for_each_record([&](std::string_view fingerprint, const IndexedRecord& entry) -> std::optional<IndexedRecord> {
      if (!problem.empty()) return std::nullopt;
      auto text = read_line(entry.line);
      auto op = text ? from_padded_line(*text) : std::unexpected(text.error());
      if (!op || !std::holds_alternative<PutOp>(*op) || std::get<PutOp>(*op).r.fingerprint != fingerprint) {
        problem = "ledger.idx does not match ledger.log";
        return std::nullopt;
      }
      DecisionRecord& record = std::get<PutOp>(*op).r;
      record.hits = entry.hits;
      record.last_hit_at = entry.last_hit_at;
      std::string key = record.fingerprint;
      records.emplace(std::move(key), std::move(record));
      return std::nullopt;
    });
    return problem;
  });
  if (!walked) return std::unexpected(walked.error());
  return records;
}

std::expected<std::unordered_map<std::string, Json>, std::string> IndexedLedger::all_schemas() {
  std::unordered_map<std::string, Json> schemas;
  auto walked = walk_checked([&](LedgerIndex::Txn& txn) {
    std::string problem;
    txn.for_each_schema([&](std::string_view key, const LogPlace& place) -> std::optional<LogPlace> {
      if (!problem.empty()) return std::nullopt;
      auto text = read_line(place);
      auto op = text ? from_padded_line(*text) : std::unexpected(text.error());
      if (!op || !std::holds_alternative<SchemaOp>(*op) || schema_key_of(std::get<SchemaOp>(*op).s) != key) {
        problem = "ledger.idx does not match ledger.log";
        return std::nullopt;
      }
      schemas.emplace(std::string(key), std::move(std::get<SchemaOp>(*op).s));
      return std::nullopt;
    });
    return problem;
  });
  if (!walked) return std::unexpected(walked.error());
  return schemas;
}

std::expected<std::vector<std::pair<std::string, SchemaTotals>>, std::string> IndexedLedger::tallies() {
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
