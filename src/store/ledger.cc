#include "store/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "schema/schema.h"
#include "store/background_rewrite.h"
#include "store/compact_writer.h"
#include "store/index_build.h"
#include "store/indexed_line.h"
#include "store/replay_line.h"
#include "store/rewrite_rule.h"

// Several processes may share one data directory (a running server and a
// command, say). The file is the truth they all catch up with: every append
// and every rewrite happens under an exclusive lock on ledger.lock, after
// bringing the index up to date with whatever other processes wrote since.
namespace orvex {
namespace {

// A rebuild of at least this many bytes shows its progress on a terminal.
constexpr std::uint64_t kProgressFrom = 32 << 20;
constexpr const char* kIndexLies = "ledger.idx does not match ledger.log";
// The index's WAL is kept small against the log: it is copied into the
// index file once it holds pages worth an eighth of the log (at least
// kMinWalPages, at most LedgerIndex::kCheckpointDue), and cut back to that
// size when it starts over. A server has threads beside it copy it at that
// bound, and copies it itself at twice that, so that it starts over.
constexpr std::uint64_t kPageBytes = 4096;
constexpr std::uint64_t kMinWalPages = 16;
constexpr int kOwnCheckpointTimes = 2;
// A WAL smaller than this is copied by the server itself (a few pages), not
// by a thread started for it.
constexpr int kBesideFromPages = 256;

int wal_pages_for(std::uint64_t log_bytes) {
  return static_cast<int>(std::clamp<std::uint64_t>(log_bytes / 8 / kPageBytes, kMinWalPages,
                                                    static_cast<std::uint64_t>(LedgerIndex::kCheckpointDue)));
}
// A read that finds the file replaced under the index is tried this often.
constexpr int kReadAttempts = 3;

std::string system_error() { return std::strerror(errno); }

// Ends a transaction before the next one starts on this thread.
void end(std::expected<LedgerIndex::Txn, IndexFault>& txn) {
  if (txn) LedgerIndex::Txn dropped = std::move(*txn);
}

std::expected<void, IndexFault> fault_of(const LedgerIndex::Txn& txn) { return std::unexpected(txn.error()); }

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

// Applies a line this process writes (or keeps) at `place`, as replay applies it.
void apply_text(LedgerIndex::Txn& txn, IndexCoverage& coverage, const std::string& text, LogPlace place) {
  std::string padded = text;
  padded.resize(text.size() + kLinePadding);
  if (const auto summary = summarize_padded_line(std::string_view(padded.data(), text.size()))) {
    apply_line(txn, coverage, *summary, place, /*into_history=*/true);
  }
}

// Cuts the file back from `size` (its length after a short append) to `to`;
// false when it is not that long (something else wrote) or cannot be cut.
bool cut_back(int fd, std::uint64_t size, std::uint64_t to) {
  if (size == to) return true;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != size) return false;
  return ::ftruncate(fd, static_cast<off_t>(to)) == 0;
}

bool is_put_line(std::string_view text) { return text.starts_with(R"({"t":"put")"); }

// Shows how far a long rebuild has come, on a terminal only.
struct Progress {
  std::uint64_t total = 0;
  int shown = -1;
  bool on = false;
  explicit Progress(std::uint64_t size) : total(size), on(size >= kProgressFrom && ::isatty(STDERR_FILENO)) {}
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

void warn_once_about_ledger(const std::string& line) {
  static bool warned = false;
  if (warned) return;
  warned = true;
  std::fprintf(stderr, "orvex: warning: %s\n", line.c_str());
}

std::string not_kept_at_stop(const Kept& kept) {
  return std::to_string(kept.lines_not_written) + " ledger line(s) not kept (" +
         std::to_string(kept.decisions_not_written) + " decision(s)): " + kept.what() + "\n";
}

Ledger::Ledger(Ledger&&) noexcept = default;
Ledger& Ledger::operator=(Ledger&&) noexcept = default;
Ledger::~Ledger() = default;

template <typename Op>
auto Ledger::guarded(Op op) {
  auto result = op();
  if (!result && result.error().kind == IndexFault::Kind::damaged) {
    if (!in_memory_) {
      warn("ledger.idx damaged (" + result.error().why + "); set aside as ledger.idx.damaged and rebuilt from ledger.log");
    }
    set_aside_index();
    result = op();
  }
  if (!result && !in_memory_) {
    move_to_memory(result.error());
    result = op();
  }
  return result;
}

Ledger Ledger::open(const std::filesystem::path& data_dir, LedgerOptions options) {
  Ledger ledger;
  ledger.log_path_ = data_dir / "ledger.log";
  ledger.index_path_ = data_dir / "ledger.idx";
  ledger.lock_ = FileLock(lock_path(ledger.log_path_));
  ledger.options_ = std::move(options);
  (void)ledger.guarded([&] { return ledger.check_for_reading(); });
  return ledger;
}

void Ledger::warn(const std::string& line) {
  if (warned_) return;
  warned_ = true;
  if (options_.warn) options_.warn(line);
}

void Ledger::set_aside_index() {
  checked_.reset();
  index_.reset();  // this thread's connection goes before the file does
  if (in_memory_) {
    // Only a log changed under it in a way no check saw: built afresh.
    coverage_ = IndexCoverage{};
    record_count_ = schema_count_ = 0;
    return;
  }
  LedgerIndex::set_aside(index_path_);
}

void Ledger::move_to_memory(const IndexFault& fault) {
  if (fault.kind == IndexFault::Kind::damaged || fault.kind == IndexFault::Kind::unusable) {
    warn("ledger index not used (" + fault.why + "); the index is held in memory for this run");
  }
  background_.reset();
  // The connection goes: its WAL is emptied on the way when it can be, so
  // that a full disk gets the room back for the log.
  if (index_ && fault.kind != IndexFault::Kind::damaged) index_->empty_wal_at_close();
  index_.reset();
  in_memory_ = true;
  checked_.reset();
  coverage_ = IndexCoverage{};
  record_count_ = schema_count_ = 0;
  log_.reset();
}

LogSource Ledger::source() const { return LogSource{&options_.files, log_ ? *log_ : -1, &unwritten_}; }

std::expected<void, IndexFault> Ledger::open_index() {
  if (index_) return {};
  auto index = in_memory_ ? LedgerIndex::open_in_memory() : LedgerIndex::open(index_path_, options_.index_page_limit);
  if (!index) return std::unexpected(IndexFault{index.error().kind, "ledger.idx: " + index.error().why});
  index_ = std::move(*index);
  if (options_.rewrite == RewriteMode::beside) index_->empty_wal_at_close();
  wal_pages_ = 0;
  struct stat info {};
  bound_wal(::stat(log_path_.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0);
  return {};
}

void Ledger::bound_wal(std::uint64_t log_bytes) {
  if (in_memory_ || !index_) return;
  const int pages = wal_pages_for(log_bytes);
  if (pages == wal_pages_) return;
  wal_pages_ = pages;
  index_->limit_wal(static_cast<std::uint64_t>(pages) * kPageBytes);
  // A server has threads beside it copy the WAL into the file (see
  // checkpoint_beside), and does so itself only when it has grown past that.
  index_->copy_wal_itself_from(options_.rewrite == RewriteMode::beside ? kOwnCheckpointTimes * pages : pages);
}

// Commits `txn` with `next` as what it covers, and takes the counts it
// leaves: what this ledger answers from from now on.
std::expected<void, IndexFault> Ledger::commit_coverage(LedgerIndex::Txn& txn, const IndexCoverage& next) {
  txn.set_coverage(next);
  const std::uint64_t records = txn.record_count();
  const std::uint64_t schemas = txn.schema_count();
  if (auto committed = txn.commit(); !committed) return committed;
  coverage_ = next;
  record_count_ = records;
  schema_count_ = schemas;
  return {};
}

// In memory, a log that cannot be read is one this run never writes or
// rewrites: what it holds is unknown. Its own changes are still kept.
std::expected<void, IndexFault> Ledger::cannot_read_log(std::string why) {
  if (!in_memory_) return log_unreadable();
  log_unreadable_ = true;
  unwritten_reason_ = std::move(why);
  return {};
}

void Ledger::note_current(LedgerIndex::Txn& txn, const std::shared_ptr<const int>& log, const FileState& file,
                          const IndexCoverage& coverage) {
  const std::uint64_t records = txn.record_count();
  const std::uint64_t schemas = txn.schema_count();
  // Every entry has a line of its own: more entries than lines is an index
  // that lies about its counts (a flipped bit), which figures would show.
  if (records + schemas > coverage.ops) return txn.fail(IndexFault::Kind::damaged, "counts exceed the lines indexed");
  coverage_ = coverage;
  record_count_ = records;
  schema_count_ = schemas;
  checked_ = file;
  log_ = log;
}

std::expected<void, IndexFault> Ledger::bring_up_to_date(LedgerIndex::Txn& txn, const std::shared_ptr<const int>& fd,
                                                         FileState& file) {
  // Measured now that this process is the index's one writer: writers through
  // the index append only while they are, so no such line is half written.
  struct stat info {};
  if (::fstat(*fd, &info) != 0) return unusable("ledger.log: " + system_error());
  file = file_state(info);
  const std::optional<IndexCoverage> known = txn.coverage();
  if (!txn.ok()) return fault_of(txn);
  rebuilt_ = false;
  if (known && covers_exactly(*known, file)) {
    note_current(txn, fd, file, *known);
    return txn.ok() ? std::expected<void, IndexFault>{} : fault_of(txn);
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
  Progress progress(file.size);
  const std::int64_t end =
      read_lines(options_.files, *fd, 0, file.size, [&](std::string_view text, std::uint64_t offset, bool unterminated) {
        auto line = summarize_padded_line(text);
        if (!line) return false;
        count_line(next, *line);
        build.note(*line, LogPlace{offset, static_cast<std::uint32_t>(text.size())});
        progress.at(offset);
        // An unterminated last line counts as replay counts it, but is never
        // covered: whatever is appended to it makes another line of it.
        return !unterminated;
      });
  if (end < 0) return log_unreadable();
  build.write_to(txn);
  next.covered = static_cast<std::uint64_t>(end);
  // Lines kept in memory (a full disk, no file that could be made) are in no
  // file yet: they go on top of the file as it is now, as replay takes news,
  // or a second process writing would cost them.
  for (std::size_t at = 0; at < unwritten_.size(); ++at) {
    apply_text(txn, next, unwritten_[at],
               LogPlace{kUnwrittenBase + at, static_cast<std::uint32_t>(unwritten_[at].size())});
  }
  txn.set_coverage(next);
  if (!txn.ok()) return fault_of(txn);
  note_current(txn, fd, file, next);
  return txn.ok() ? std::expected<void, IndexFault>{} : fault_of(txn);
}

std::expected<void, IndexFault> Ledger::check_for_reading() {
  struct stat info {};
  if (::stat(log_path_.c_str(), &info) != 0) {
    if (errno != ENOENT) return cannot_read_log();
    // No file: nothing new to learn. The index in memory keeps what it holds
    // (changes that could not be written among them); a file index is
    // simply not looked at until a file appears.
    if (in_memory_) return {};
    coverage_ = IndexCoverage{};
    record_count_ = schema_count_ = 0;
    checked_.reset();
    log_.reset();
    return {};
  }
  if (!S_ISREG(info.st_mode)) return cannot_read_log("not a regular file");
  if (log_unreadable_ || (checked_ && *checked_ == file_state(info))) return {};

  std::shared_ptr<const int> fd = own_descriptor(open_log(options_.files, log_path_, O_RDONLY));
  if (!fd || ::fstat(*fd, &info) != 0) return cannot_read_log();
  FileState file = file_state(info);
  if (auto opened = open_index(); !opened) return opened;
  {
    auto txn = index_->begin(false);
    if (!txn) return std::unexpected(txn.error());
    if (auto known = txn->coverage(); known && covers_exactly(*known, file)) {
      note_current(*txn, fd, file, *known);
      if (!txn->ok()) return fault_of(*txn);
      (void)txn->commit();
      return {};
    }
  }
  auto txn = index_->begin(true);
  if (!txn) return std::unexpected(txn.error());
  // A rewrite may have replaced the file while this process waited to write:
  // the index is brought up to date with the file that is there now.
  struct stat now {};
  if (::stat(log_path_.c_str(), &now) == 0 && file_state(now).inode != file.inode) {
    if (auto reopened = own_descriptor(open_log(options_.files, log_path_, O_RDONLY))) fd = std::move(reopened);
  }
  if (auto current = bring_up_to_date(*txn, fd, file); !current) {
    return current.error().kind == IndexFault::Kind::log_unreadable ? cannot_read_log() : current;
  }
  return txn->commit();
}

std::expected<std::optional<IndexedRecord>, IndexFault> Ledger::find_entry(std::string_view fingerprint) {
  std::optional<IndexedRecord> found;
  auto read = walk_checked([&](LedgerIndex::Txn& txn) {
    found = txn.record(fingerprint);
    return std::string();
  });
  if (!read) return std::unexpected(read.error());
  return found;
}

std::optional<DecisionRecord> Ledger::lookup(std::string_view fingerprint) {
  auto found = guarded([&]() -> std::expected<std::optional<DecisionRecord>, IndexFault> {
    const auto entry = find_entry(fingerprint);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::optional<DecisionRecord>();
    std::string buffer;
    auto record = indexed_record(source(), fingerprint, **entry, buffer);
    if (!record) return damaged(kIndexLies);
    return record;
  });
  return found ? std::move(*found) : std::nullopt;
}

std::shared_ptr<const int> Ledger::open_appender() {
  struct stat named {};
  if (appender_ && ::stat(log_path_.c_str(), &named) == 0 &&
      static_cast<std::uint64_t>(named.st_dev) == appender_file_.device &&
      static_cast<std::uint64_t>(named.st_ino) == appender_file_.inode) {
    return appender_;
  }
  appender_.reset();
  const int raw = open_log(options_.files, log_path_, O_RDWR | O_APPEND | O_CREAT, 0644);
  if (raw < 0) {
    unwritten_reason_ = system_error();
    return nullptr;
  }
  auto fd = own_descriptor(raw);
  struct stat info {};
  if (::fstat(*fd, &info) != 0) {
    unwritten_reason_ = system_error();
    return nullptr;
  }
  appender_ = std::move(fd);
  appender_file_ = file_state(info);
  return appender_;
}

// One change: under the lock, bring the index up to date with the file, let
// make_ops decide the lines from it, append them in one write and apply them
// to the index in the same transaction, then rewrite when the rule says so.
// Lines that cannot be written are kept in memory (keep_unwritten).
std::expected<Kept, IndexFault> Ledger::change(const MakeOps& make_ops) {
  LockScope lock(lock_);
  if (!lock.held()) {
    // The directory is made only when the lock file cannot be opened
    // without it, rather than checked on every change.
    std::error_code ignored;
    std::filesystem::create_directories(log_path_.parent_path(), ignored);
    lock.retry();
  }
  // The log, for appending; where it cannot be written, for reading only.
  std::shared_ptr<const int> fd;
  bool writable = false;
  if (!log_unreadable_) {
    fd = open_appender();
    writable = fd != nullptr;
    if (!writable) {
      if (!in_memory_) return log_unwritable();
      fd = own_descriptor(open_log(options_.files, log_path_, O_RDONLY));
    }
  }
  FileState before;
  if (fd) {
    struct stat info {};
    const bool stated = ::fstat(*fd, &info) == 0;
    if (!stated || !S_ISREG(info.st_mode)) {
      if (auto unreadable = cannot_read_log(stated ? "not a regular file" : system_error()); !unreadable) {
        return std::unexpected(unreadable.error());
      }
      fd.reset();
      writable = false;
    }
  }
  if (auto opened = open_index(); !opened) return std::unexpected(opened.error());
  // While a thread works beside this one, copying the WAL is left to it.
  index_->leave_checkpoints_to_others(background_ != nullptr);
  auto txn = index_->begin(true);
  if (!txn) return std::unexpected(txn.error());
  if (fd) {
    if (auto current = bring_up_to_date(*txn, fd, before); !current) {
      // A log that cannot be read: in memory, this run's changes are still
      // kept (on top of an emptied index), and the file is left alone.
      if (current.error().kind != IndexFault::Kind::log_unreadable || !in_memory_) {
        return std::unexpected(current.error());
      }
      log_unreadable_ = true;
      unwritten_reason_ = "the file cannot be read";
      fd.reset();
      writable = false;
    }
  }

  const std::vector<LogOp> ops = make_ops(*txn);
  if (!txn->ok()) return std::unexpected(txn->error());
  // Lines kept in memory by earlier changes (the disk was full) go to the
  // file first, in their order, as soon as a change can write at all.
  const bool flushing = writable && !unwritten_.empty();
  if (ops.empty() && !flushing) {
    if (auto committed = txn->commit(); !committed) after_fault(committed.error());
    return Kept{};
  }
  std::vector<std::string> texts;
  texts.reserve(ops.size());
  std::string line;
  // A torn last line gets its line feed first, so it is not glued onto these.
  // Everything covered ends with a line feed; only what lies beyond it needs a look.
  if (writable && coverage_.covered != before.size && ends_unterminated(options_.files, *fd, before.size)) line += '\n';
  if (flushing) {
    for (const std::string& kept : unwritten_) {
      line += kept;
      line += '\n';
    }
  }
  const std::size_t lead = line.size();  // bytes before this change's own lines
  const std::uint64_t first = before.size + lead;
  for (const LogOp& op : ops) {
    texts.push_back(to_line(op));
    line += texts.back();
    line += '\n';
  }
  const std::size_t written = writable ? write_to_log(options_.files, *fd, line) : 0;
  if (written == line.size() && flushing) {
    end(txn);
    return after_flush();
  }
  if (written != line.size()) {
    if (writable) unwritten_reason_ = system_error();
    // The file is cut back to the last whole line of this change that
    // reached it (a flush of kept lines, all or nothing): no torn piece is
    // left in it, and no line written whole is written again with the rest.
    std::size_t whole = 0;
    std::uint64_t keep = 0;
    if (!flushing && written >= lead) {
      keep = lead;
      while (whole < texts.size() && keep + texts[whole].size() + 1 <= written) keep += texts[whole++].size() + 1;
    }
    const bool cut = written == 0 || cut_back(*fd, before.size + written, before.size + keep);
    if (!cut) whole = 0;
    if (whole == 0) {
      // The index file holds only places in the file: the change moves, with
      // the whole index, to memory, and is tried there (nothing of it is in
      // the file any more).
      if (!in_memory_ && cut) return log_unwritable();
      if (!in_memory_) return unusable("ledger.log: " + unwritten_reason_);
      auto kept = keep_unwritten(*txn, coverage_, texts, fd ? *fd : -1, cut ? 0 : written);
      if (!kept) return kept;
      after_change(fd);
      return kept;
    }
    return keep_the_rest(std::move(*txn), fd, texts, first, whole);
  }

  struct stat info {};
  if (::fstat(*fd, &info) != 0) return Kept{};  // the index stays behind: caught up at the next check
  const FileState after = file_state(info);
  if (after.size != before.size + line.size() || after.inode != before.inode) {
    // Something else wrote at the same time: the index keeps the state it
    // had, so the next check indexes the file afresh.
    if (auto committed = txn->commit(); !committed) after_fault(committed.error());
    checked_.reset();
    return Kept{};
  }
  IndexCoverage next = coverage_;
  std::uint64_t offset = first;
  for (const std::string& text : texts) {
    apply_text(*txn, next, text, LogPlace{offset, static_cast<std::uint32_t>(text.size())});
    offset += text.size() + 1;
  }
  next.covered = after.size;
  note_state(next, after);
  if (auto committed = commit_coverage(*txn, next); !committed) {
    after_fault(committed.error());
    return Kept{};
  }
  checked_ = after;
  log_ = fd;
  bound_wal(after.size);
  after_change(fd);
  checkpoint_beside();
  return Kept{};
}

// A server's WAL grown long is copied into the file on a thread of its own
// (one at a time, and only after it grew by as much again: a reader holding
// an old snapshot keeps the WAL from starting over).
void Ledger::checkpoint_beside() {
  if (options_.rewrite != RewriteMode::beside || in_memory_ || background_ || !index_) return;
  const int frames = index_->wal_frames();
  if (frames < checkpointed_at_) checkpointed_at_ = 0;  // the WAL started over
  if (frames < checkpointed_at_ + std::max(wal_pages_, kBesideFromPages)) return;
  checkpointed_at_ = frames;
  background_ = BackgroundRewrite::drain(index_path_, options_.index_page_limit);
}

// Lines that did not reach the file (`written` bytes of them did, if any: a
// torn piece, which lies beyond what is covered) are kept in memory, in
// order, and the index in memory points at them there.
std::expected<Kept, IndexFault> Ledger::keep_unwritten(LedgerIndex::Txn& txn, IndexCoverage next,
                                                       const std::vector<std::string>& texts, int fd,
                                                       std::uint64_t written) {
  for (const std::string& text : texts) {
    const LogPlace place{kUnwrittenBase + unwritten_.size(), static_cast<std::uint32_t>(text.size())};
    unwritten_.push_back(text);
    apply_text(txn, next, text, place);
  }
  struct stat info {};
  const bool torn = written > 0 && ::fstat(fd, &info) == 0;
  if (torn) note_state(next, file_state(info));
  if (auto committed = commit_coverage(txn, next); !committed) return std::unexpected(committed.error());
  if (torn) checked_ = file_state(info);
  return not_written(texts);
}

Kept Ledger::not_written(const std::vector<std::string>& texts) const {
  Kept kept{.written = false,
            .lines_not_written = texts.size(),
            .path = log_path_,
            .reason = unwritten_reason_.empty() ? "the file cannot be written" : unwritten_reason_};
  for (const std::string& text : texts) kept.decisions_not_written += is_put_line(text) ? 1 : 0;
  return kept;
}

// The first `whole` of `texts` reached the file from `first` on, and the
// file ends after them; the others are kept in memory, and the index moves
// there with them (it is committed with those lines first when it is
// ledger.idx, so that the file's own index stays true). Whatever happens
// here, the change is not tried again: its first lines are in the file.
std::expected<Kept, IndexFault> Ledger::keep_the_rest(LedgerIndex::Txn txn, const std::shared_ptr<const int>& fd,
                                                      const std::vector<std::string>& texts, std::uint64_t first,
                                                      std::size_t whole) {
  const std::vector<std::string> rest(texts.begin() + static_cast<std::ptrdiff_t>(whole), texts.end());
  struct stat info {};
  if (::fstat(*fd, &info) != 0) {
    checked_.reset();  // the index is behind the file: the next check catches up
    return not_written(rest);
  }
  const FileState after = file_state(info);
  IndexCoverage next = coverage_;
  std::uint64_t offset = first;
  for (std::size_t at = 0; at < whole; ++at) {
    apply_text(txn, next, texts[at], LogPlace{offset, static_cast<std::uint32_t>(texts[at].size())});
    offset += texts[at].size() + 1;
  }
  next.covered = after.size;
  note_state(next, after);
  if (in_memory_) {
    auto kept = keep_unwritten(txn, next, rest, *fd, 0);
    if (!kept) {
      after_fault(kept.error());
      return not_written(rest);
    }
    checked_ = after;
    log_ = fd;
    after_change(fd);
    return kept;
  }
  if (auto committed = commit_coverage(txn, next); !committed) after_fault(committed.error());
  {
    const LedgerIndex::Txn done = std::move(txn);
  }
  move_to_memory(IndexFault{IndexFault::Kind::log_unwritable, {}});
  // The index in memory is built from the file as it is now, and takes the rest on top.
  std::expected<Kept, IndexFault> kept = std::unexpected(IndexFault{});
  if (open_index()) {
    if (auto memory = index_->begin(true)) {
      FileState now;
      if (bring_up_to_date(*memory, fd, now)) kept = keep_unwritten(*memory, coverage_, rest, *fd, 0);
    }
  }
  if (kept) return kept;
  checked_.reset();
  return not_written(rest);
}

// Every line kept in memory reached the file with this change: the index is
// built afresh from the file (the kept lines' places were in memory), on
// ledger.idx again when it can be used.
Kept Ledger::after_flush() {
  unwritten_.clear();
  checked_.reset();
  index_.reset();
  in_memory_ = false;
  (void)guarded([&] { return check_for_reading(); });
  return Kept{};
}

// After a change, under the lock: takes in a rewrite written beside, or
// rewrites when the rule says so.
void Ledger::after_change(const std::shared_ptr<const int>& fd) {
  if (background_ && background_->done() && fd) finish_background_rewrite(*fd);
  if (log_unreadable_ || !(rewrite_now_ || rewrite_due(record_count_ + schema_count_, coverage_.ops))) return;
  if (options_.rewrite == RewriteMode::beside && !in_memory_) {
    start_background_rewrite();
  } else if (fd && !rewrite_under_way_elsewhere(log_path_)) {
    // (A server writing one beside its work takes in this change too.)
    rewrite(*fd);
  }
}

// Rewrites the file within the change, under the lock, by the very steps of
// a rewrite beside the server (store/background_rewrite.h) on this thread's
// own connection: the compact file and its index are written, then taken in
// at once.
void Ledger::rewrite(int fd) {
  auto snapshot = index_->begin(false);
  if (!snapshot) return after_fault(snapshot.error());
  const CompactJob job{options_.files, index_.get(), source(), rewrite_path(log_path_)};
  take_in(write_compact(job, std::move(*snapshot)), fd, nullptr);
}

// Takes a snapshot of the index as this process just left it (under the
// lock, so it covers the whole file), on a connection of its own, and starts
// writing its compact form on a thread, to which both move. Nothing happens
// while one is under way or after a failure, until the pause is over.
void Ledger::start_background_rewrite() {
  if (background_ || std::chrono::steady_clock::now() < retry_at_ || !log_ || !checked_) return;
  auto connection = LedgerIndex::open(index_path_, options_.index_page_limit);
  if (!connection) return;
  (*connection)->leave_wal_at_close();
  auto snapshot = (*connection)->begin(false);
  if (!snapshot) return;
  const auto coverage = snapshot->coverage();
  if (!coverage || !covers_exactly(*coverage, *checked_)) return;
  background_ = BackgroundRewrite::start(options_.files, std::move(*connection), std::move(*snapshot), log_, log_path_);
}

void Ledger::finish_background_rewrite(int fd) {
  const std::shared_ptr<BackgroundRewrite> job = std::move(background_);
  if (job->drains()) return;  // done, or stopped: the next rewrite empties what is left
  take_in(job->take(), fd, job.get());
}

// Takes in a compact file, under the lock (`fd` is ledger.log as found under
// it): the index is brought up to date with the old file, the lines it holds
// beyond what the writer copied (appended meanwhile by any process) are
// copied to the new file in their order, the next set of tables (the new
// file's index) is made the live one and takes those lines, the new file is
// flushed again and renamed over the old one, the directory flushed, and the
// transaction committed after the rename. So only the lines that came
// meanwhile are written under the lock, whatever the ledger's size. A crash
// before the rename leaves the old pair; between the rename and the commit an
// index of the old file beside the new one, which the next check notices
// (another file) and rebuilds. A file another process rewrote or indexed
// afresh meanwhile makes this one out of date: it is dropped. `beside` is the
// thread that wrote it, if one did.
void Ledger::take_in(std::expected<CompactLog, RewriteFailure> written, int fd, BackgroundRewrite* beside) {
  // A rewrite beside that failed waits before it is tried again; one within
  // a change is tried again on the next change that passes the rule.
  const auto pause = [&] {
    if (beside) retry_at_ = std::chrono::steady_clock::now() + options_.retry_pause;
  };
  if (!written) {
    if (written.error().index_lied) set_aside_index();
    return pause();
  }
  CompactLog& compact = *written;
  const IndexCoverage& old = compact.snapshot;
  if (!open_index()) return pause();
  auto txn = index_->begin(true);
  if (!txn) return pause();
  FileState file;
  if (auto current = bring_up_to_date(*txn, hold_descriptor(fd), file); !current) {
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

  // The writer copied the later lines it found; the rest are copied now.
  CopiedLines& copied = compact.later;
  CompactWriter residue(options_.files, compact.fd, compact.size);
  if (!copy_later_lines(options_.files, fd, coverage_.covered, true, residue, copied) ||
      copied.end != coverage_.covered || old.ops + copied.to.size() != coverage_.ops || !txn->swap_in_next()) {
    keep_caught_up();
    return pause();
  }
  // From here giving up drops the swap, and the catch-up with it: the next
  // use checks the index again. The new set, with those lines, must hold as
  // many entries as the live one caught up held.
  // The file goes to stable storage again before its rename; within a
  // change, write_compact has just done so and nothing came since.
  const bool nothing_since = beside == nullptr && residue.size() == compact.size;
  if (index_copied_lines(options_.files, *txn, compact.fd, compact.size, residue.size()) != residue.size() ||
      txn->record_count() != record_count_ || txn->schema_count() != schema_count_ ||
      !(nothing_since ? residue.flush() : residue.finish())) {
    checked_.reset();
    return pause();
  }
  if (options_.files.rename(compact.path.c_str(), log_path_.c_str()) != 0) {
    if (!beside) compact.kept();  // a rename that failed within a change leaves both files in place
    checked_.reset();
    return pause();
  }
  compact.kept();
  // The rename reaches the disk when the directory is flushed: within a
  // change, now; beside the server, first thing on the thread started below,
  // so that the serving thread does not wait for that sync. (Appends are not
  // synced either: a killed process loses nothing, and a power cut that lost
  // the rename would leave the old file, whole, under the name.)
  const auto settle = [&] { sync_directory_of(options_.files, log_path_); };
  if (!beside) settle();
  struct stat info {};
  if (::fstat(compact.fd, &info) != 0) {
    if (beside) settle();
    checked_.reset();  // the index still names the old file: rebuilt on the next check
    return;
  }
  const FileState now = file_state(info);
  IndexCoverage next = rewritten_coverage(coverage_, now, residue.size(), compact.lines + copied.to.size());
  if (next.covered != now.size) next.version = 0;
  if (auto committed = commit_coverage(*txn, next); !committed) {
    if (beside) settle();
    checked_.reset();
    return;
  }
  checked_ = now;
  log_ = hold_descriptor(compact.fd);
  appender_.reset();       // the replaced file: this thread lets go of it
  unwritten_.clear();      // every line kept in memory is in the new file now
  if (beside) {
    // The replaced tables are emptied beside this thread too, and the
    // replaced file's last close, which frees its blocks, happens there.
    background_ = BackgroundRewrite::drain(index_path_, options_.index_page_limit, beside->release_log(),
                                           Settle{options_.files, log_path_});
  } else {
    index_->drop_leftovers();
  }
  if (in_memory_) {
    // Every change is in a file again (the disk had room for the whole new
    // one): ledger.idx is given another try, built afresh from that file at
    // the next use; where it still cannot be used, memory takes over again.
    index_.reset();
    in_memory_ = false;
    checked_.reset();
  }
}

bool Ledger::rewriting() const { return background_ != nullptr && !background_->drains(); }

void Ledger::finish_rewrite(bool wait) {
  if (!background_ || (!wait && !background_->done())) return;
  background_->wait();
  if (background_->drains()) {
    background_.reset();
    return;
  }
  const LockScope lock(lock_);
  const int fd = open_log(options_.files, log_path_, O_RDONLY);
  if (fd < 0) {
    background_.reset();
    return;
  }
  finish_background_rewrite(fd);
  ::close(fd);
}

void Ledger::sync() {
  (void)guarded([&] { return check_for_reading(); });
}

// A change that failed on the index in memory too: nothing of it is kept.
Kept Ledger::changed(const MakeOps& make_ops) {
  std::size_t lines = 0;
  auto kept = guarded([&] {
    return change([&](LedgerIndex::Txn& txn) {
      std::vector<LogOp> ops = make_ops(txn);
      lines = ops.size();
      return ops;
    });
  });
  if (kept) return *kept;
  return Kept{.written = false,
              .lines_not_written = lines,
              .path = log_path_,
              .reason = kept.error().why.empty() ? "the ledger could not take the change" : kept.error().why};
}

Kept Ledger::flush_kept() {
  if (unwritten_.empty()) return Kept{};
  (void)changed([](LedgerIndex::Txn&) { return std::vector<LogOp>{}; });
  return unwritten_.empty() ? Kept{} : not_written(unwritten_);
}

Kept Ledger::record_hit(std::string_view fingerprint) {
  const std::string held(fingerprint);
  return record_hits(std::span<const std::string>(&held, 1));
}

Kept Ledger::record_hits(std::span<const std::string> fingerprints) {
  if (fingerprints.empty()) return Kept{};
  // An unknown fingerprint changes nothing, not even the file's existence:
  // with no log known, the index entry is looked at first (the put line is
  // not read). With one, the change itself finds out, under the lock.
  if (!checked_) {
    auto known = guarded([&]() -> std::expected<bool, IndexFault> {
      for (const std::string& fingerprint : fingerprints) {
        auto held = find_entry(fingerprint);
        if (!held) return std::unexpected(held.error());
        if (held->has_value()) return true;
      }
      return false;
    });
    if (known && !*known) return Kept{};
  }
  return changed([&](LedgerIndex::Txn& txn) {
    std::vector<LogOp> ops;
    const std::string at = utc_timestamp();
    for (const std::string& fingerprint : fingerprints) {
      if (txn.record(fingerprint)) ops.push_back(HitOp{fingerprint, at});
    }
    return ops;
  });
}

Kept Ledger::record_miss() {
  return changed([](LedgerIndex::Txn&) { return std::vector<LogOp>{MissOp{}}; });
}

Kept Ledger::put_schema(const Json& document) {
  return changed([&](LedgerIndex::Txn&) { return std::vector<LogOp>{SchemaOp{document}}; });
}

Kept Ledger::put(DecisionRecord record) {
  return changed([&](LedgerIndex::Txn&) { return std::vector<LogOp>{PutOp{record}}; });
}

Kept Ledger::put_all(std::vector<DecisionRecord> records) {
  if (records.empty()) return Kept{};
  return changed([&](LedgerIndex::Txn&) {
    std::vector<LogOp> ops;
    ops.reserve(records.size());
    for (const DecisionRecord& record : records) ops.push_back(PutOp{record});
    return ops;
  });
}

void Ledger::after_fault(const IndexFault& fault) {
  checked_.reset();  // the index is behind the file: the next check catches up
  if (fault.kind == IndexFault::Kind::damaged) set_aside_index();
}

// One read transaction over an index known to match the file held (or, in
// memory with no file, over what it holds); a walk that finds the index
// lying (it gives what is wrong) reports it damaged. A rewrite by another
// process may come between the check and the read: the index must still
// describe the file this process holds, or the check is made again.
std::expected<void, IndexFault> Ledger::walk_checked(const std::function<std::string(LedgerIndex::Txn&)>& walk) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (auto checked = check_for_reading(); !checked) return checked;
    if (!index_ || (!checked_ && !in_memory_)) return {};
    auto txn = index_->begin(false);
    if (!txn) return std::unexpected(txn.error());
    if (checked_) {
      const auto coverage = txn->coverage();
      if (!coverage || !same_file(*coverage, *checked_)) {
        checked_.reset();
        continue;
      }
    }
    const std::string problem = walk(*txn);
    if (!txn->ok()) return fault_of(*txn);
    if (!problem.empty()) return damaged(problem);
    return {};
  }
  return unusable("ledger.log keeps changing under the index");
}

// Every entry of one kind, each built from the line it points to and checked
// there (`build` gives nothing for a line that does not match its entry).
template <typename Held, typename Walk, typename Build>
Held Ledger::read_all(Walk walk, Build build, bool sized) {
  Held held;
  (void)guarded([&] {
    held.clear();
    return walk_checked([&](LedgerIndex::Txn& txn) {
      // (Sized once: the map's order, which bundles follow, is as it always was.)
      if (sized) held.reserve(txn.record_count());
      bool lied = false;
      std::string buffer;
      const LogSource from = source();
      walk(txn, [&](std::string_view key, const auto& entry) {
        if (lied) return;
        auto value = build(from, key, entry, buffer);
        if (!value) lied = true;
        else held.emplace(std::string(key), std::move(*value));
      });
      return lied ? std::string(kIndexLies) : std::string();
    });
  });
  return held;
}

std::unordered_map<std::string, DecisionRecord> Ledger::records() {
  return read_all<std::unordered_map<std::string, DecisionRecord>>(
      [](LedgerIndex::Txn& txn, const auto& visit) { txn.for_each_record(visit); },
      [](const LogSource& from, std::string_view key, const IndexedRecord& entry, std::string& buffer) {
        return indexed_record(from, key, entry, buffer);
      },
      true);
}

std::unordered_map<std::string, Json> Ledger::schemas() {
  return read_all<std::unordered_map<std::string, Json>>(
      [](LedgerIndex::Txn& txn, const auto& visit) { txn.for_each_schema(visit); },
      [](const LogSource& from, std::string_view key, const LogPlace& place, std::string& buffer) {
        return indexed_schema(from, key, place, buffer);
      },
      false);
}

std::vector<std::pair<std::string, SchemaTotals>> Ledger::schema_tallies() {
  std::vector<std::pair<std::string, SchemaTotals>> tallies;
  (void)guarded([&] {
    tallies.clear();
    return walk_checked([&](LedgerIndex::Txn& txn) {
      txn.for_each_tally(
          [&](std::string_view id, const SchemaTotals& totals) { tallies.emplace_back(std::string(id), totals); });
      return std::string();
    });
  });
  return tallies;
}

std::vector<HourTally> Ledger::history(std::int64_t from_hour, std::int64_t to_hour) {
  std::vector<HourTally> hours;
  (void)guarded([&] {
    hours.clear();
    return walk_checked([&](LedgerIndex::Txn& txn) {
      txn.for_each_hour(from_hour, to_hour, [&](const HourTally& tally) { hours.push_back(tally); });
      return std::string();
    });
  });
  return hours;
}

std::uint64_t Ledger::history_epoch() {
  std::uint64_t epoch = 0;
  (void)guarded([&] {
    return walk_checked([&](LedgerIndex::Txn& txn) {
      epoch = txn.history_epoch();
      return std::string();
    });
  });
  return epoch;
}

// Forgetting decisions. A forget is one line per record ({"t":"forget",
// "fpr":...}), appended in one write under the lock: from that line on, every
// reader of this build (a running server included, which catches up with it
// before its next answer) holds no record under the fingerprint. The same
// change then rewrites the file, and a rewrite writes only the records held,
// so the put line is gone from ledger.log as well: a build that does not know
// the forget line (and skips it as a line it cannot read) finds nothing to
// answer either. A process killed between the two leaves the forget line,
// which this build honours and the next rewrite folds away.
std::vector<std::string> Ledger::forget(std::span<const std::string> fingerprints) {
  std::vector<std::string> forgotten;
  if (fingerprints.empty()) return forgotten;
  // A rewrite another process (or a thread of this one) is writing takes in
  // the forget lines with the rest of what comes meanwhile; a second one
  // would only wait for it.
  const bool elsewhere = rewrite_under_way_elsewhere(log_path_);
  rewrite_now_ = !elsewhere;
  // Nor does the rule start one beside this thread then: it would wait for
  // that one's file until its owner takes it in. Within the change, a rewrite
  // another is writing is left to it.
  const RewriteMode mode = options_.rewrite;
  if (elsewhere && !background_) options_.rewrite = RewriteMode::inline_;
  (void)changed([&](LedgerIndex::Txn& txn) {
    // Asked again after a fault: only the last attempt's choice counts.
    forgotten.clear();
    std::vector<LogOp> ops;
    std::unordered_set<std::string_view> seen;
    for (const std::string& fingerprint : fingerprints) {
      // The same fingerprint given twice is forgotten once.
      if (!seen.insert(fingerprint).second || !txn.record(fingerprint)) continue;
      forgotten.push_back(fingerprint);
      ops.emplace_back(std::in_place_type<ForgetOp>, fingerprint);
    }
    if (ops.empty()) rewrite_now_ = false;
    return ops;
  });
  rewrite_now_ = false;
  options_.rewrite = mode;
  return forgotten;
}

}  // namespace orvex
