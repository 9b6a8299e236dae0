#include "store/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "store/file_lock.h"
#include "store/file_ops.h"
#include "store/log_file.h"
#include "store/replay_line.h"
#include "store/rewrite_rule.h"

// Several processes may share one data directory (a running server and a
// command, say). The file is the truth they all catch up with: every append
// and every rewrite happens under an exclusive lock on ledger.lock, after
// reading whatever other processes wrote since this one last looked.
namespace orvex {
namespace {

bool write_all(int fd, std::string_view bytes) { return write_to_log(fd, bytes) == bytes.size(); }

// Replay reads the file in steps of this size, small enough for the cache.
constexpr std::size_t kReadStep = 1 << 20;

}  // namespace

namespace {

// The record a pending put line holds, with the hits replayed after it. The
// line lies in a block of the ledger's text, with spare bytes after it.
std::optional<DecisionRecord> build(std::string_view line, std::uint64_t later_hits, std::string_view last_hit_at) {
  auto op = from_padded_line(line);
  if (!op || !std::holds_alternative<PutOp>(*op)) return std::nullopt;  // checked at replay: not reached
  DecisionRecord record = std::move(std::get<PutOp>(*op).r);
  record.hits += later_hits;
  if (later_hits > 0) record.last_hit_at = std::string(last_hit_at);
  return record;
}

// A block for `size` bytes of the file, followed by kLinePadding spare bytes.
// Not zero-filled: every byte is read over before it is looked at. (Huge
// pages for large blocks no longer pay: measured without them, the replay
// that stands in for the index runs as fast.)
std::shared_ptr<char[]> new_text_block(std::size_t size) {
  return std::make_shared_for_overwrite<char[]>(size + kLinePadding);
}

}  // namespace

namespace {

// One warning line per run about the index, however often it is due.
void warn_once(const std::string& line) {
  static bool warned = false;
  if (warned) return;
  warned = true;
  std::fprintf(stderr, "orvex: warning: %s\n", line.c_str());
}

void warn_damaged(const IndexFault& fault) {
  warn_once("ledger.idx damaged (" + fault.why + "); set aside as ledger.idx.damaged and rebuilt from ledger.log");
}

}  // namespace

Ledger Ledger::open(const std::filesystem::path& data_dir, const LedgerOptions& options) {
  Ledger ledger;
  ledger.path_ = data_dir / "ledger.log";
  auto indexed = IndexedLedger::open(ledger.path_, options);
  if (!indexed && indexed.error().kind == IndexFault::Kind::damaged) {
    warn_damaged(indexed.error());
    LedgerIndex::set_aside(ledger.path_.parent_path() / "ledger.idx");
    indexed = IndexedLedger::open(ledger.path_, options);
  }
  if (indexed) {
    ledger.indexed_ = std::move(*indexed);
  } else {
    ledger.fall_back(indexed.error());
  }
  return ledger;
}

bool Ledger::repaired(const IndexFault& fault) const {
  if (!indexed_ || fault.kind != IndexFault::Kind::damaged) return false;
  warn_damaged(fault);
  indexed_->set_aside_index();
  return true;
}

template <typename Op>
auto Ledger::through_index(Op op) const {
  auto result = op(*indexed_);
  if (!result && repaired(result.error())) result = op(*indexed_);
  if (!result) fall_back(result.error());
  return result;
}

void Ledger::fall_back(const IndexFault& fault) const {
  indexed_.reset();
  if (fault.kind != IndexFault::Kind::log_unreadable) {
    warn_once("ledger index not used (" + fault.why + "); reading ledger.log in full");
  }
  replay_whole_file();
}

void Ledger::replay_whole_file() const {
  records_.clear();
  pending_.clear();
  schemas_.clear();
  pending_schemas_.clear();
  text_.clear();
  hits_ = misses_ = ops_ = 0;
  file_known_ = false;
  known_file_.reset();
  read_offset_ = seen_size_ = 0;
  seen_ends_line_ = false;
  took_unterminated_ = false;
  unreadable_ = false;
  const int fd = open_log(path_, O_RDONLY);
  if (fd < 0) {
    // A missing file is an empty ledger; one that exists but cannot be opened
    // holds decisions this process cannot see, so it must never be rewritten.
    if (errno != ENOENT) unreadable_ = true;
    return;
  }
  catch_up(fd);
  ::close(fd);
}

std::size_t Ledger::record_count() const {
  return indexed_ ? indexed_->record_count() : records_.size() + pending_.size();
}
std::size_t Ledger::schema_count() const {
  return indexed_ ? indexed_->schema_count() : schemas_.size() + pending_schemas_.size();
}
std::uint64_t Ledger::hits() const { return indexed_ ? indexed_->hits() : hits_; }
std::uint64_t Ledger::misses() const { return indexed_ ? indexed_->misses() : misses_; }
std::uint64_t Ledger::ops() const { return indexed_ ? indexed_->ops() : ops_; }

std::vector<std::pair<std::string, SchemaTotals>> Ledger::schema_tallies() const {
  if (indexed_) {
    if (auto tallies = through_index([](IndexedLedger& index) { return index.tallies(); })) return std::move(*tallies);
  }
  std::unordered_map<std::string_view, SchemaTotals> by_id;
  for (const auto& [fingerprint, record] : records()) {
    SchemaTotals& totals = by_id[record.schema_id];
    ++totals.decisions;
    totals.hits += record.hits;
  }
  std::vector<std::pair<std::string, SchemaTotals>> tallies;
  tallies.reserve(by_id.size());
  for (const auto& [id, totals] : by_id) tallies.emplace_back(std::string(id), totals);
  return tallies;
}

std::optional<DecisionRecord> Ledger::lookup(std::string_view fingerprint) {
  if (indexed_) {
    if (auto found = through_index([&](IndexedLedger& index) { return index.lookup(fingerprint); })) {
      return std::move(*found);
    }
  }
  sync();
  if (const DecisionRecord* record = find_record(fingerprint)) return *record;
  return std::nullopt;
}

// Builds `held` (every record or every document) through the index, unless it
// was built for the file as it is now. False when the index is not in use, or
// could not be used (the ledger then has fallen back to a full replay).
template <typename Held, typename ReadAll>
bool Ledger::held_from_index(Held& held, std::optional<FileState>& built_for, ReadAll read_all) const {
  if (!indexed_) return false;
  if (auto synced = indexed_->sync(); synced && indexed_->state() && built_for == indexed_->state()) return true;
  auto all = through_index(read_all);
  if (!all) return false;
  held = std::move(*all);
  built_for = indexed_->state();
  return true;
}

const std::unordered_map<std::string, DecisionRecord>& Ledger::records() const {
  if (!held_from_index(records_, records_built_for_, [](IndexedLedger& index) { return index.all_records(); })) {
    build_pending();
  }
  return records_;
}

DecisionRecord* Ledger::find_record(std::string_view fingerprint) const {
  if (const auto pending = pending_.find(fingerprint); pending != pending_.end()) {
    auto record = build(pending->second.line, pending->second.later_hits, pending->second.last_hit_at);
    pending_.erase(pending);
    if (!record) return nullptr;
    std::string key = record->fingerprint;
    return &records_.insert_or_assign(std::move(key), std::move(*record)).first->second;
  }
  if (records_.empty()) return nullptr;
  const auto it = records_.find(std::string(fingerprint));
  return it == records_.end() ? nullptr : &it->second;
}

const std::unordered_map<std::string, Json>& Ledger::schemas() const {
  if (!held_from_index(schemas_, schemas_built_for_, [](IndexedLedger& index) { return index.all_schemas(); })) {
    build_pending_schemas();
  }
  return schemas_;
}

void Ledger::build_pending_schemas() const {
  for (auto& [key, line] : pending_schemas_) {
    if (auto op = from_padded_line(line); op && std::holds_alternative<SchemaOp>(*op)) {
      schemas_.insert_or_assign(key, std::move(std::get<SchemaOp>(*op).s));
    }
  }
  pending_schemas_.clear();
}

void Ledger::build_pending() const {
  if (pending_.empty()) return;
  records_.reserve(records_.size() + pending_.size());
  while (!pending_.empty()) find_record(pending_.begin()->first);
}

void Ledger::sync() {
  if (indexed_) {
    if (through_index([](IndexedLedger& index) { return index.sync(); })) return;
  }
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0) return;  // no file: nothing new to learn
  if (file_known_ && static_cast<std::uint64_t>(now.st_dev) == file_device_ &&
      static_cast<std::uint64_t>(now.st_ino) == file_inode_ && static_cast<std::uint64_t>(now.st_size) == seen_size_) {
    return;
  }
  const int fd = open_log(path_, O_RDONLY);
  if (fd < 0) return;
  catch_up(fd);
  ::close(fd);
}

void Ledger::finish_rewrite(bool wait) {
  if (!indexed_) return;
  if (auto done = indexed_->finish_rewrite(wait); !done) fall_back(done.error());
}

void Ledger::record_hit(std::string_view fingerprint) {
  if (indexed_) {
    if (through_index([&](IndexedLedger& index) { return index.record_hit(fingerprint); })) return;
  }
  // An unknown fingerprint changes nothing, not even the file's existence.
  // A record already held needs no look at the file here: the change below
  // catches up under the lock and checks again.
  if (!find_record(fingerprint)) {
    sync();
    if (!find_record(fingerprint)) return;
  }
  change([&]() -> std::optional<LogOp> {
    if (!find_record(fingerprint)) return std::nullopt;
    return HitOp{std::string(fingerprint), utc_timestamp()};
  });
}

void Ledger::record_hits(std::span<const std::string> fingerprints) {
  for (const std::string& fingerprint : fingerprints) record_hit(fingerprint);
}

void Ledger::record_miss() {
  if (indexed_) {
    if (through_index([](IndexedLedger& index) { return index.record_miss(); })) return;
  }
  change([]() -> std::optional<LogOp> { return MissOp{}; });
}

void Ledger::put_schema(const Json& document) {
  if (indexed_) {
    if (through_index([&](IndexedLedger& index) { return index.put_schema(document); })) return;
  }
  change([&]() -> std::optional<LogOp> { return SchemaOp{document}; });
}

void Ledger::put(DecisionRecord record) {
  if (indexed_) {
    if (through_index([&](IndexedLedger& index) { return index.put(record); })) return;
  }
  change([&]() -> std::optional<LogOp> { return PutOp{std::move(record)}; });
}

void Ledger::apply(LogOp op) {
  if (auto* put = std::get_if<PutOp>(&op)) {
    if (const auto pending = pending_.find(put->r.fingerprint); pending != pending_.end()) pending_.erase(pending);
    std::string key = put->r.fingerprint;
    records_.insert_or_assign(std::move(key), std::move(put->r));
  } else if (auto* schema = std::get_if<SchemaOp>(&op)) {
    std::string key = schema_key_of(schema->s);
    pending_schemas_.erase(key);
    schemas_.insert_or_assign(std::move(key), std::move(schema->s));
  } else if (auto* hit = std::get_if<HitOp>(&op)) {
    ++hits_;
    if (DecisionRecord* record = find_record(hit->fpr)) {
      ++record->hits;
      record->last_hit_at = std::move(hit->at);
    }
  } else if (std::holds_alternative<MissOp>(op)) {
    ++misses_;
  } else if (const auto* counters = std::get_if<CountersOp>(&op)) {
    hits_ = counters->hits;
    misses_ = counters->misses;
  }
}

// One accepted line of the file. A put line is kept as text (pending) and a
// hit on a pending record is noted beside it; see PendingRecord. Tells
// whether the index now holds a view into `text`.
bool Ledger::replay(LineSummary&& line, std::string_view text) const {
  ++ops_;
  switch (line.kind) {
    case LineSummary::Kind::put: {
      if (!records_.empty()) records_.erase(std::string(line.fingerprint));
      // A later put replaces the record entirely, hits included; the key may
      // stay a view into the earlier line, which holds the same text.
      pending_.insert_or_assign(lasting_view(line.fingerprint, text), PendingRecord{text, 0, {}});
      return true;
    }
    case LineSummary::Kind::schema:
      // The same document comes again on every miss: keep the latest line and
      // build it once.
      if (!schemas_.empty()) schemas_.erase(line.schema_key);
      pending_schemas_.insert_or_assign(std::move(line.schema_key), text);
      return true;
    case LineSummary::Kind::hit:
      ++hits_;
      if (const auto it = pending_.find(line.fingerprint); it != pending_.end()) {
        ++it->second.later_hits;
        it->second.last_hit_at = lasting_view(line.at, text);
        return true;
      }
      if (!records_.empty()) {
        if (const auto held = records_.find(std::string(line.fingerprint)); held != records_.end()) {
          ++held->second.hits;
          held->second.last_hit_at = std::string(line.at);
        }
      }
      return false;
    case LineSummary::Kind::miss:
      ++misses_;
      return false;
    case LineSummary::Kind::counters:
      hits_ = line.hits;
      misses_ = line.misses;
      return false;
  }
  return false;
}

// The summary's texts live in the JSON reader's buffers only until the next
// line is read. This gives the same text as a view that lasts as long as the
// index: where the line holds those bytes as they are (no escapes), a view into
// the line; otherwise a copy kept with the ledger's text.
std::string_view Ledger::lasting_view(std::string_view value, std::string_view line) const {
  if (const std::size_t at = line.find(value); at != std::string_view::npos) return line.substr(at, value.size());
  auto copy = std::make_shared_for_overwrite<char[]>(value.size() + 1);
  std::memcpy(copy.get(), value.data(), value.size());
  text_.push_back(std::move(copy));
  return {text_.back().get(), value.size()};
}

// Replays every complete line of `text` (which has kLinePadding readable bytes
// after it); gives how many bytes those lines take, and sets `keeps` when the
// index holds a view into the text.
std::size_t Ledger::replay_lines(std::string_view text, bool& keeps) const {
  std::size_t start = 0;
  while (const void* found = std::memchr(text.data() + start, '\n', text.size() - start)) {
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (end > start) {
      const std::string_view line = text.substr(start, end - start);
      if (auto summary = summarize_padded_line(line)) keeps |= replay(std::move(*summary), line);
    }
    start = end + 1;
  }
  return start;
}

// Keeps a descriptor of the file just read or written, so that its inode
// number cannot be reused by a later file while this process compares against it.
void Ledger::hold_file(int fd) const {
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) {
    known_file_.reset();
    return;
  }
  known_file_ = std::shared_ptr<const int>(new int(held), [](const int* owned) {
    ::close(*owned);
    delete owned;
  });
}

// Replays what the open file holds beyond what this process has read: the
// lines after read_offset_ when it is the file read before, the whole file
// (from an empty index) when it has been replaced or cut short. Only complete
// lines are taken, plus an unterminated last line when it is valid on its own;
// a partial line another process is still writing is left for the next time.
bool Ledger::catch_up(int fd) const {
  struct stat file {};
  if (::fstat(fd, &file) != 0) {
    unreadable_ = true;
    return false;
  }
  const auto device = static_cast<std::uint64_t>(file.st_dev);
  const auto inode = static_cast<std::uint64_t>(file.st_ino);
  const auto size = static_cast<std::uint64_t>(file.st_size);
  const bool same_file = file_known_ && device == file_device_ && inode == file_inode_ && size >= read_offset_;
  if (same_file && size == seen_size_) return true;  // nothing written since the last read
  // An unterminated last line taken at the last read is glued to whatever was
  // appended to it since: the line it is part of now is another line, so the
  // file is replayed afresh.
  if (file_known_ && (device != file_device_ || inode != file_inode_ || size < read_offset_ || took_unterminated_)) {
    records_.clear();
    pending_.clear();
    schemas_.clear();
    pending_schemas_.clear();
    text_.clear();
    hits_ = misses_ = ops_ = 0;
    read_offset_ = 0;
    took_unterminated_ = false;
  } else if (!file_known_) {
    // A file this process has not seen before: everything in it is news, and
    // lands on top of changes that never reached a file.
    read_offset_ = 0;
  }
  if (!same_file) hold_file(fd);
  file_known_ = true;
  file_device_ = device;
  file_inode_ = inode;
  // A whole file to replay: size the index once rather than rehashing it as
  // it grows (a decision takes several hundred bytes of file).
  if (read_offset_ == 0 && size > 0) pending_.reserve(pending_.size() + size / 512);

  // What is new goes into one block that the index keeps, so replay copies
  // nothing per line: peak memory is about the file plus the index. It is read
  // in steps whose lines are replayed at once, while the step is still in the
  // cache. Bytes appended after the fstat above are left for the next catch-up.
  const auto wanted = static_cast<std::size_t>(size - read_offset_);
  std::shared_ptr<char[]> block = new_text_block(wanted);
  std::size_t held = 0;      // bytes read into the block
  std::size_t replayed = 0;  // bytes of complete lines replayed
  bool keeps = false;
  bool failed = false;
  while (held < wanted) {
    const ssize_t n = read_log_at(fd, block.get() + held, std::min(kReadStep, wanted - held), read_offset_ + held);
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;  // cut short since the fstat
    held += static_cast<std::size_t>(n);
    std::memset(block.get() + held, 0, kLinePadding);  // the reader looks past a line's end, never uses it
    replayed += replay_lines(std::string_view(block.get() + replayed, held - replayed), keeps);
  }
  const bool block_ends_line = held > 0 && block[held - 1] == '\n';
  if (replayed < held && !failed) {
    const std::string_view last(block.get() + replayed, held - replayed);
    if (auto line = summarize_padded_line(last)) {
      keeps |= replay(std::move(*line), last);
      replayed = held;
      took_unterminated_ = true;
    }
  }
  if (keeps) text_.push_back(std::move(block));
  seen_ends_line_ = !failed && block_ends_line;
  seen_size_ = read_offset_ + (failed ? replayed : held);
  read_offset_ += replayed;
  if (failed) unreadable_ = true;
  return !failed;
}

// One change: under the lock, catch up with the file, let make_op decide the
// change from the up-to-date index (nothing when it returns none), apply it in
// memory, append its line, and rewrite the file when the rule says so.
template <typename MakeOp>
void Ledger::change(MakeOp make_op) {
  // The directory is made only when the lock file cannot be opened without
  // it, rather than checked on every change.
  std::optional<FileLock> lock(std::in_place, lock_path(path_));
  if (!lock->held()) {
    std::error_code ignored;
    std::filesystem::create_directories(path_.parent_path(), ignored);
    lock.emplace(lock_path(path_));
  }

  // A file that could not be read in this run is left exactly as it is: no
  // line is added to content this process cannot see, and no rewrite.
  const int fd = unreadable_ ? -1 : open_log(path_, O_RDWR | O_APPEND | O_CREAT, 0644);
  const bool caught_up = fd >= 0 && catch_up(fd);

  std::optional<LogOp> op = make_op();
  if (!op) {
    if (fd >= 0) ::close(fd);
    return;
  }
  std::string line = to_line(*op);
  line += '\n';
  apply(std::move(*op));

  if (fd >= 0) {
    struct stat before {};
    if (::fstat(fd, &before) == 0) {
      const auto size = static_cast<std::uint64_t>(before.st_size);
      const bool read_to_end =
          caught_up && seen_size_ == size && static_cast<std::uint64_t>(before.st_ino) == file_inode_;
      // A torn last line gets its line feed first, so that it is not glued
      // onto this good line; one write keeps the line whole next to other
      // writers. The file's last byte is read only when this process has not
      // just seen it.
      if (!(read_to_end && seen_ends_line_) && ends_unterminated(fd, size)) line.insert(line.begin(), '\n');
      const std::size_t written = unreadable_ ? 0 : write_to_log(fd, line);
      if (read_to_end) {
        // This process has replayed everything before its own line, and the
        // line is already applied: skip past it (or past the part of it that a
        // full disk let through, which others read as a torn line).
        read_offset_ = seen_size_ = size + written;
        seen_ends_line_ = written == line.size();
        took_unterminated_ = false;  // the line feed written first ended it
      }
    }
    ::close(fd);
  }

  ++ops_;
  const std::size_t live = record_count() + schema_count();
  if (rewrite_due(live, ops_)) compact();
}

// Rewrites the file from the index: a counters line, then one line per record
// and per schema document. The new file is written beside the old one, flushed
// to stable storage, renamed into place and the directory flushed, so a crash
// at any moment leaves the old ledger or the new one, whole. Runs under the
// lock, right after catching up, so nothing another process wrote is dropped.
void Ledger::compact() {
  if (unreadable_) return;

  const std::filesystem::path temporary = rewrite_path(path_);
  const int fd = open_log(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  // The rewritten ledger keeps the permissions its owner gave the old one.
  struct stat old {};
  if (::stat(path_.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);

  // Lines go out in blocks, so a rewrite never holds a second copy of the ledger.
  std::string pending;
  std::uint64_t size = 0;
  bool written_whole = true;
  const auto flush = [&] {
    written_whole = written_whole && write_all(fd, pending);
    size += pending.size();
    pending.clear();
  };
  const auto emit = [&](const std::string& line) {
    pending += line;
    pending += '\n';
    if (pending.size() >= kWriteBlock) flush();
  };
  emit(to_line(CountersOp{hits_, misses_}));
  std::uint64_t lines = 1;
  for (const auto& [fingerprint, record] : records_) {
    emit(put_line(record));
    ++lines;
  }
  // Pending records are built one at a time, written and let go.
  for (const auto& [fingerprint, pending] : pending_) {
    if (const auto record = build(pending.line, pending.later_hits, pending.last_hit_at)) {
      emit(put_line(*record));
      ++lines;
    }
  }
  build_pending_schemas();  // a handful of documents
  for (const auto& [key, document] : schemas_) {
    emit(to_line(SchemaOp{document}));
    ++lines;
  }
  flush();

  struct stat written {};
  if (!written_whole || file_ops().fsync(fd) != 0 || ::fstat(fd, &written) != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return;
  }

  ops_ = lines;
  if (file_ops().rename(temporary.c_str(), path_.c_str()) != 0) {
    ::close(fd);
    return;
  }
  sync_directory_of(path_);
  hold_file(fd);
  ::close(fd);
  file_known_ = true;
  file_device_ = static_cast<std::uint64_t>(written.st_dev);
  file_inode_ = static_cast<std::uint64_t>(written.st_ino);
  read_offset_ = seen_size_ = size;
  seen_ends_line_ = true;  // the content ends with a line feed
  took_unterminated_ = false;
}

}  // namespace orvex
