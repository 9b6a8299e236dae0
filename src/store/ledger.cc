#include "store/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "store/file_lock.h"
#include "util/files.h"

// Several processes may share one data directory (a running server and a
// command, say). The file is the truth they all catch up with: every append
// and every rewrite happens under an exclusive lock on ledger.lock, after
// reading whatever other processes wrote since this one last looked.
namespace orvex {
namespace {

// A ledger is rewritten only with at least this many live entries, and only
// once its file holds more than twice as many lines as it has live entries.
constexpr std::size_t kMinLiveForRewrite = 32;

// Replay reads the file in blocks of this size rather than whole, so that
// opening a large ledger does not hold the file and its index at once.
constexpr std::size_t kReadBlock = 1 << 20;

std::filesystem::path lock_path(const std::filesystem::path& ledger_path) {
  return ledger_path.parent_path() / "ledger.lock";
}

std::filesystem::path rewrite_path(const std::filesystem::path& ledger_path) {
  std::filesystem::path path = ledger_path;
  path.replace_extension("log.tmp");
  return path;
}

// Writes the bytes; returns how many reached the file (all of them, unless
// the disk is full or the file cannot grow).
std::size_t write_bytes(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  return written;
}

bool write_all(int fd, std::string_view bytes) { return write_bytes(fd, bytes) == bytes.size(); }

ssize_t read_at(int fd, char* into, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Whether the file's last byte is something other than a line feed: a line
// torn by a crash, or a hand-edited file without its final line feed.
bool ends_unterminated(int fd, std::uint64_t size) {
  if (size == 0) return false;
  char last = 0;
  return read_at(fd, &last, 1, size - 1) != 1 || last != '\n';
}

}  // namespace

Ledger Ledger::open(const std::filesystem::path& data_dir) {
  Ledger ledger;
  ledger.path_ = data_dir / "ledger.log";
  const int fd = ::open(ledger.path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an empty ledger; one that exists but cannot be opened
    // holds decisions this process cannot see, so it must never be rewritten.
    if (errno != ENOENT) ledger.unreadable_ = true;
    return ledger;
  }
  ledger.catch_up(fd);
  ::close(fd);
  return ledger;
}

std::optional<DecisionRecord> Ledger::lookup(std::string_view fingerprint) {
  sync();
  const auto it = records_.find(std::string(fingerprint));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void Ledger::sync() {
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0) return;  // no file: nothing new to learn
  if (file_known_ && static_cast<std::uint64_t>(now.st_dev) == file_device_ &&
      static_cast<std::uint64_t>(now.st_ino) == file_inode_ && static_cast<std::uint64_t>(now.st_size) == seen_size_) {
    return;
  }
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  catch_up(fd);
  ::close(fd);
}

void Ledger::record_hit(std::string_view fingerprint) {
  // An unknown fingerprint changes nothing, not even the file's existence.
  sync();
  if (!records_.contains(std::string(fingerprint))) return;
  change([&]() -> std::optional<LogOp> {
    if (!records_.contains(std::string(fingerprint))) return std::nullopt;
    return HitOp{std::string(fingerprint), utc_timestamp()};
  });
}

void Ledger::record_miss() {
  change([]() -> std::optional<LogOp> { return MissOp{}; });
}

void Ledger::put_schema(const Json& document) {
  change([&]() -> std::optional<LogOp> { return SchemaOp{document}; });
}

void Ledger::put(DecisionRecord record) {
  change([&]() -> std::optional<LogOp> { return PutOp{std::move(record)}; });
}

void Ledger::apply(LogOp op) {
  if (auto* put = std::get_if<PutOp>(&op)) {
    std::string key = put->r.fingerprint;
    records_.insert_or_assign(std::move(key), std::move(put->r));
  } else if (auto* schema = std::get_if<SchemaOp>(&op)) {
    schemas_.insert_or_assign(schema_key_of(schema->s), std::move(schema->s));
  } else if (auto* hit = std::get_if<HitOp>(&op)) {
    ++hits_;
    if (const auto it = records_.find(hit->fpr); it != records_.end()) {
      ++it->second.hits;
      it->second.last_hit_at = std::move(hit->at);
    }
  } else if (std::holds_alternative<MissOp>(op)) {
    ++misses_;
  } else if (const auto* counters = std::get_if<CountersOp>(&op)) {
    hits_ = counters->hits;
    misses_ = counters->misses;
  }
}

// Replays what the open file holds beyond what this process has read: the
// lines after read_offset_ when it is the file read before, the whole file
// (from an empty index) when it has been replaced or cut short. Only complete
// lines are taken, plus an unterminated last line when it is valid on its own;
// a partial line another process is still writing is left for the next time.
bool Ledger::catch_up(int fd) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) {
    unreadable_ = true;
    return false;
  }
  const auto device = static_cast<std::uint64_t>(file.st_dev);
  const auto inode = static_cast<std::uint64_t>(file.st_ino);
  const auto size = static_cast<std::uint64_t>(file.st_size);
  if (file_known_ && (device != file_device_ || inode != file_inode_ || size < read_offset_)) {
    records_.clear();
    schemas_.clear();
    hits_ = misses_ = ops_ = 0;
    read_offset_ = 0;
  } else if (!file_known_) {
    // A file this process has not seen before: everything in it is news, and
    // lands on top of changes that never reached a file.
    read_offset_ = 0;
  }
  file_known_ = true;
  file_device_ = device;
  file_inode_ = inode;

  // The block keeps kLinePadding spare bytes after its data so that lines are
  // parsed where they lie.
  std::vector<char> block(kReadBlock + kLinePadding);
  std::size_t held = 0;  // bytes in block, starting at file offset read_offset_
  std::uint64_t position = read_offset_;
  for (;;) {
    if (block.size() - held < kReadBlock / 2 + kLinePadding) block.resize(held + kReadBlock + kLinePadding);
    const ssize_t n = read_at(fd, block.data() + held, block.size() - kLinePadding - held, position);
    if (n < 0) {
      unreadable_ = true;
      seen_size_ = read_offset_;
      return false;
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
    position += static_cast<std::uint64_t>(n);

    std::size_t start = 0;
    while (const void* found = std::memchr(block.data() + start, '\n', held - start)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - block.data());
      if (end > start) {
        if (auto op = from_padded_line(std::string_view(block.data() + start, end - start))) {
          ++ops_;
          apply(std::move(*op));
        }
      }
      start = end + 1;
    }
    read_offset_ += start;
    held -= start;
    std::memmove(block.data(), block.data() + start, held);
  }
  if (held > 0) {
    if (auto op = from_padded_line(std::string_view(block.data(), held))) {
      ++ops_;
      apply(std::move(*op));
      read_offset_ += held;
    }
  }
  seen_size_ = position;
  return true;
}

// One change: under the lock, catch up with the file, let make_op decide the
// change from the up-to-date index (nothing when it returns none), apply it in
// memory, append its line, and rewrite the file when the rule says so.
template <typename MakeOp>
void Ledger::change(MakeOp make_op) {
  std::error_code ignored;
  std::filesystem::create_directories(path_.parent_path(), ignored);
  const FileLock lock(lock_path(path_));

  const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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
      // A torn last line gets its line feed first, so that it is not glued
      // onto this good line; one write keeps the line whole next to other
      // writers.
      if (ends_unterminated(fd, size)) line.insert(line.begin(), '\n');
      const std::size_t written = write_bytes(fd, line);
      if (caught_up && seen_size_ == size && static_cast<std::uint64_t>(before.st_ino) == file_inode_) {
        // This process has replayed everything before its own line, and the
        // line is already applied: skip past it (or past the part of it that a
        // full disk let through, which others read as a torn line).
        read_offset_ = seen_size_ = size + written;
      }
    }
    ::close(fd);
  }

  ++ops_;
  const std::size_t live = records_.size() + schemas_.size();
  if (live >= kMinLiveForRewrite && ops_ > 2 * live) compact();
}

// Rewrites the file from the index: a counters line, then one line per record
// and per schema document. The new file is written beside the old one, flushed
// to stable storage, renamed into place and the directory flushed, so a crash
// at any moment leaves the old ledger or the new one, whole. Runs under the
// lock, right after catching up, so nothing another process wrote is dropped.
void Ledger::compact() {
  if (unreadable_) return;

  const std::filesystem::path temporary = rewrite_path(path_);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
    if (pending.size() >= kReadBlock) flush();
  };
  emit(to_line(CountersOp{hits_, misses_}));
  for (const auto& [fingerprint, record] : records_) emit(put_line(record));
  for (const auto& [key, document] : schemas_) emit(to_line(SchemaOp{document}));
  flush();
  const std::uint64_t lines = 1 + records_.size() + schemas_.size();

  struct stat written {};
  if (!written_whole || ::fsync(fd) != 0 || ::fstat(fd, &written) != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return;
  }
  ::close(fd);

  ops_ = lines;
  if (::rename(temporary.c_str(), path_.c_str()) != 0) return;
  sync_directory(path_.parent_path());
  file_known_ = true;
  file_device_ = static_cast<std::uint64_t>(written.st_dev);
  file_inode_ = static_cast<std::uint64_t>(written.st_ino);
  read_offset_ = seen_size_ = size;
}

}  // namespace orvex
