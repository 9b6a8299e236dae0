// The rewrite written beside the ledger's owner (as the server has it): the
// file taken in holds everything the old one held when it is swapped in —
// lines appended meanwhile by this process, by other processes, by hand — and
// a failure or a kill -9 at any step leaves a log and index that answer as a
// full replay of the log does, losing nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "file_faults.h"
#include "ledger_fixture.h"
#include "store/background_rewrite.h"

namespace orvex {
namespace {

using testkit::spawn;
using testkit::wait_for;

using testkit::append_text;
using testkit::FileFaults;
using testkit::file_lines;
using testkit::file_text;
using testkit::fingerprint;
using testkit::full_replay_snapshot;
using testkit::indexed_snapshot;
using testkit::make_record;
using testkit::make_schema;
using Call = FileFaults::Call;

const LedgerOptions kBeside{.rewrite = RewriteMode::beside, .retry_pause = std::chrono::milliseconds(0)};

// What a ledger holds, less the count of lines that held it (a rewrite changes that).
std::string held(std::string snapshot) { return snapshot.substr(0, snapshot.rfind("ops=")); }

// The names of the tables in an index file, in order.
std::string index_tables(const std::filesystem::path& index) {
  sqlite3* db = nullptr;
  std::string names;
  if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", -1, &list, nullptr);
    while (list != nullptr && sqlite3_step(list) == SQLITE_ROW) {
      if (!names.empty()) names += ' ';
      names += reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
    }
    sqlite3_finalize(list);
  }
  sqlite3_close(db);
  return names;
}

bool rewritten(const std::filesystem::path& log) {
  const auto lines = file_lines(log);
  return !lines.empty() && lines.front().starts_with("{\"t\":\"counters\"");
}

// Holds the lock on ledger.log.compact as another process writing a rewrite
// would: a rewrite thread waits for it, commands leave the rewrite to it.
class CompactLockHeld {
 public:
  explicit CompactLockHeld(const std::filesystem::path& log)
      : path_(compact_path(log)) {
    std::filesystem::create_directories(log.parent_path());
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~CompactLockHeld() { release(); }
  // The holder is done and removes its file, as the rename of a finished
  // rewrite takes it away.
  void release() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};


class BackgroundRewriteTest : public ::testing::Test {
 protected:
  testkit::Sandbox sandbox;
  std::filesystem::path dir = sandbox.data;
  std::filesystem::path log = sandbox.data / "ledger.log";

  // 40 records and a schema, then misses until the rule fires: the change
  // that passes it starts a rewrite beside the ledger.
  void fill_to_the_rule(Ledger& ledger) {
    ledger.put_schema(make_schema("support.route"));
    for (std::uint64_t n = 0; n < 40; ++n) ledger.put(make_record(n));
    for (int i = 0; i < 100 && !ledger.rewriting(); ++i) ledger.record_miss();
    ASSERT_TRUE(ledger.rewriting());
    ASSERT_FALSE(rewritten(log));
  }

  // Through the index, without falling back to a replay on the way.
  void expect_as_full_replay(Ledger& ledger) {
    const std::string expected = full_replay_snapshot(dir);
    EXPECT_EQ(indexed_snapshot(ledger), expected);
    EXPECT_TRUE(ledger.indexed());
    Ledger reopened = testkit::open_test_ledger(dir);
    EXPECT_EQ(indexed_snapshot(reopened), expected);
    EXPECT_TRUE(reopened.indexed());
  }
};

struct Meanwhile {
  const char* name;
  std::function<void(Ledger& own, const std::filesystem::path& dir)> append;
  std::uint64_t hits_on_4;  // what record 4 holds once the rewrite is in
  // Run in a process forked before the rewrite thread starts, after `append`.
  std::function<void(const std::filesystem::path& dir)> in_another_process = nullptr;
  // Lines written by something other than a ledger: the log is indexed afresh,
  // and a rewrite written from the index before that is dropped (what else
  // changed cannot be told); the next change's rewrite goes through.
  bool drops_the_rewrite = false;
};

// Whatever reaches ledger.log between the snapshot and the swap is in the new
// file: the rewrite thread waits (another holder of ledger.log.compact) while
// the lines arrive, so they all come after the snapshot.
TEST_F(BackgroundRewriteTest, lines_appended_while_the_rewrite_is_written_are_kept) {
  const std::vector<Meanwhile> cases = {
      {"hits, puts, misses and a schema by this process",
       [](Ledger& own, const std::filesystem::path&) {
         for (int i = 0; i < 3; ++i) own.record_hit(fingerprint(4));
         own.put(make_record(500));
         own.put(make_record(7, "lead.score"));  // replaces a record of the snapshot
         own.record_miss();
         own.put_schema(make_schema("lead.score", 2));
       },
       3},
      {"another ledger's changes (a command beside the server)",
       [](Ledger&, const std::filesystem::path& dir) {
         Ledger other = testkit::open_test_ledger(dir);
         other.record_hit(fingerprint(4));
         other.put(make_record(600));
         other.record_miss();
       },
       1},
      {"another process's changes", [](Ledger&, const std::filesystem::path&) {}, 1,
       [](const std::filesystem::path& dir) {
         Ledger other = testkit::open_test_ledger(dir);
         for (std::uint64_t n = 700; n < 720; ++n) other.put(make_record(n));
         other.record_hit(fingerprint(4));
         other.record_hit(fingerprint(710));
       }},
      {"lines appended by hand, a torn one among them",
       [](Ledger&, const std::filesystem::path& dir) {
         append_text(dir / "ledger.log", to_line(HitOp{fingerprint(4), "2026-06-01T00:00:00.000Z"}) + "\n");
         append_text(dir / "ledger.log", "{\"t\":\"put\",\"r\":{\"fingerp");
         append_text(dir / "ledger.log", "\n" + to_line(PutOp{make_record(800)}) + "\n");
       },
       1, nullptr, true},
  };
  for (const Meanwhile& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::optional<testkit::StandbyProcess> other;
    if (c.in_another_process) other.emplace([&] { c.in_another_process(dir); });
    Ledger ledger = testkit::open_test_ledger(dir, kBeside);
    CompactLockHeld elsewhere(log);
    fill_to_the_rule(ledger);
    c.append(ledger, dir);
    if (other) {
      EXPECT_EQ(other->run(), 0);
    }
    ledger.sync();
    std::string before = held(full_replay_snapshot(dir));
    EXPECT_FALSE(rewritten(log));  // the commands left the rewrite to the thread
    elsewhere.release();
    ledger.finish_rewrite();
    EXPECT_FALSE(ledger.rewriting());
    if (c.drops_the_rewrite) {
      EXPECT_FALSE(rewritten(log));
      EXPECT_EQ(held(full_replay_snapshot(dir)), before);
      ledger.record_miss();  // still past the rule: a rewrite from the index as it is now
      before = held(full_replay_snapshot(dir));
      ledger.finish_rewrite();
    }
    EXPECT_TRUE(rewritten(log));
    EXPECT_FALSE(std::filesystem::exists(compact_path(log)));
    EXPECT_EQ(held(full_replay_snapshot(dir)), before);
    expect_as_full_replay(ledger);
    EXPECT_EQ(ledger.lookup(fingerprint(4))->hits, c.hits_on_4);
  }
}

// Without a holder of the lock the thread writes while this process goes on
// changing the ledger; a later change takes the new file in by itself.
// A server killed while it wrote a rewrite leaves ledger.log.compact behind,
// unlocked: it is no rewrite under way. A command past the rule rewrites the
// log itself, and a server's thread writes over the file.
TEST_F(BackgroundRewriteTest, compact_file_left_by_a_killed_server_is_no_rewrite_under_way) {
  for (const LedgerOptions& options : {LedgerOptions{}, kBeside}) {
    SCOPED_TRACE(options.rewrite == RewriteMode::inline_ ? "a command" : "a server");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    testkit::write_text(compact_path(log), "{\"t\":\"miss\"}\nhalf a li");
    Ledger ledger = testkit::open_test_ledger(dir, options);
    ledger.put_schema(make_schema("support.route"));
    for (std::uint64_t n = 0; n < 40; ++n) ledger.put(make_record(n));
    for (int i = 0; i < 100 && !rewritten(log); ++i) {
      ledger.record_miss();
      ledger.finish_rewrite();
    }
    EXPECT_TRUE(rewritten(log));
    expect_as_full_replay(ledger);
  }
}

TEST_F(BackgroundRewriteTest, a_later_change_takes_the_rewrite_in) {
  Ledger ledger = testkit::open_test_ledger(dir, kBeside);
  fill_to_the_rule(ledger);
  for (int i = 0; i < 2000 && !rewritten(log); ++i) {
    ledger.record_hit(fingerprint(static_cast<std::uint64_t>(i % 40)));
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(rewritten(log));
  expect_as_full_replay(ledger);
  // The tables the new file's index replaced are emptied and dropped beside
  // the ledger: the index keeps one set.
  ledger.finish_rewrite();
  EXPECT_EQ(index_tables(dir / "ledger.idx"), "counts coverage history history_epoch records schemas tallies");
}

// A file replaced meanwhile (another process rewrote it, say) makes this
// rewrite out of date: it is dropped, and the ledger is the file that is there.
TEST_F(BackgroundRewriteTest, file_replaced_meanwhile_drops_the_rewrite) {
  Ledger ledger = testkit::open_test_ledger(dir, kBeside);
  {
    CompactLockHeld elsewhere(log);
    fill_to_the_rule(ledger);
    testkit::open_test_ledger(dir).put(make_record(900));
    testkit::write_text(dir / "replacement", file_text(log) + to_line(HitOp{fingerprint(9), "2026-06-01T00:00:00.000Z"}) + "\n");
    std::filesystem::rename(dir / "replacement", log);
  }
  const std::string before = full_replay_snapshot(dir);
  ledger.finish_rewrite();
  EXPECT_FALSE(rewritten(log));
  EXPECT_FALSE(std::filesystem::exists(compact_path(log)));
  EXPECT_EQ(full_replay_snapshot(dir), before);
  expect_as_full_replay(ledger);
  EXPECT_EQ(ledger.lookup(fingerprint(9))->hits, 1u);
  EXPECT_TRUE(ledger.lookup(fingerprint(900)).has_value());
}

// The order that makes every moment of a crash safe: the snapshot's lines
// written and flushed, the later lines written and flushed, the rename, the
// directory flushed.
TEST_F(BackgroundRewriteTest, rewrite_writes_and_syncs_before_it_renames_then_syncs_the_directory) {
  Ledger ledger = testkit::open_test_ledger(dir, kBeside);
  FileFaults faults;
  {
    CompactLockHeld elsewhere(log);
    fill_to_the_rule(ledger);
    ledger.record_hit(fingerprint(3));
  }
  ledger.finish_rewrite();
  ASSERT_TRUE(rewritten(log));
  ledger.finish_rewrite();  // the directory is flushed beside, before the replaced tables are emptied
  const std::string compact = compact_path(log).string();
  std::vector<std::string> order;
  for (const auto& made : faults.calls()) {
    std::string step;
    if (made.call == Call::write && made.path == compact) step = "write compact";
    if (made.call == Call::fsync && made.path == compact) step = "fsync compact";
    if (made.call == Call::rename) step = made.path == compact + " -> " + log.string() ? "rename" : made.path;
    if (made.call == Call::fsync && made.path == dir.string()) step = "fsync dir";
    if (!step.empty() && (order.empty() || order.back() != step)) order.push_back(step);
  }
  // The thread copies the lines that came after the snapshot itself; what it
  // left, if anything, is written and flushed again under the lock.
  const std::vector<std::string> all_by_the_thread = {"write compact", "fsync compact", "rename", "fsync dir"};
  const std::vector<std::string> some_left = {"write compact", "fsync compact", "write compact",
                                              "fsync compact", "rename", "fsync dir"};
  EXPECT_TRUE(order == all_by_the_thread || order == some_left) << ::testing::PrintToString(order);
  expect_as_full_replay(ledger);
}

// A step that fails leaves ledger.log as it was plus every line appended
// meanwhile, and no compact file; after the pause the rule starts another
// rewrite, which goes through.
TEST_F(BackgroundRewriteTest, failed_step_leaves_the_ledger_whole_and_a_later_rewrite_goes_through) {
  const std::vector<FileFaults::NamedFault> cases = {
      {"the compact file cannot be created", {Call::open, "ledger.log.compact", EACCES}},
      {"the disk is full while writing it", {Call::write, "ledger.log.compact", ENOSPC}},
      {"its flush fails", {Call::fsync, "ledger.log.compact", EIO}},
      {"a line the snapshot points to cannot be read", {Call::read, "ledger.log", EIO}},
      {"the rename fails", {Call::rename, "ledger.log", EIO}},
  };
  for (const FileFaults::NamedFault& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Ledger ledger = testkit::open_test_ledger(dir, kBeside);
    std::string before;
    {
      FileFaults faults;
      CompactLockHeld elsewhere(log);
      fill_to_the_rule(ledger);
      ledger.record_hit(fingerprint(2));
      ledger.put(make_record(300));
      before = file_text(log);
      faults.add(c.fault);
      elsewhere.release();
      ledger.finish_rewrite();
      EXPECT_TRUE(std::any_of(faults.calls().begin(), faults.calls().end(),
                              [](const FileFaults::Made& made) { return made.failed_with != 0; }));
    }
    EXPECT_EQ(file_text(log), before);
    EXPECT_FALSE(std::filesystem::exists(compact_path(log)));
    expect_as_full_replay(ledger);
    ledger.record_miss();  // passes the rule: a new rewrite
    ledger.finish_rewrite();
    EXPECT_TRUE(rewritten(log));
    expect_as_full_replay(ledger);
    EXPECT_EQ(ledger.lookup(fingerprint(2))->hits, 1u);
    EXPECT_TRUE(ledger.lookup(fingerprint(300)).has_value());
  }
}

// --- kill -9 at each step ---------------------------------------------------

// File operations that kill the process at the n-th call of a kind on a file
// whose name ends with a suffix, before the call or after it. For a child
// process only.
struct KillPoint {
  const char* name;
  Call call;
  const char* suffix;
  int nth;
  bool after;
};

struct KillSwitch {
  static KillPoint& point() {
    static KillPoint instance{};
    return instance;
  }
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::map<int, std::string>& paths() {
    static std::map<int, std::string> instance;
    return instance;
  }
  static inline FileOps real{};
  static inline std::atomic<int> seen{0};

  static void at(Call call, const std::string& path, bool after) {
    const KillPoint& p = point();
    if (p.call != call || p.after != after || !path.ends_with(p.suffix)) return;
    if (after ? seen.load() == p.nth : seen.fetch_add(1) + 1 == p.nth) ::raise(SIGKILL);
  }
  static std::string path_of(int fd) {
    std::lock_guard guard(mutex());
    const auto it = paths().find(fd);
    return it == paths().end() ? std::string("?") : it->second;
  }
  static void install(const KillPoint& where) {
    point() = where;
    real = testkit::file_ops_in_use();
    testkit::file_ops_in_use() = FileOps{
        [](const char* path, int flags, mode_t mode) {
          const int fd = real.open(path, flags, mode);
          std::lock_guard guard(mutex());
          if (fd >= 0) paths()[fd] = path;
          return fd;
        },
        [](int fd, void* into, std::size_t size, off_t offset) { return real.pread(fd, into, size, offset); },
        [](int fd, const void* bytes, std::size_t size) {
          const std::string path = path_of(fd);
          at(Call::write, path, false);
          const ssize_t n = real.write(fd, bytes, size);
          if (point().after) {
            if (point().call == Call::write && path.ends_with(point().suffix) && seen.fetch_add(1) + 1 == point().nth) {
              ::raise(SIGKILL);
            }
          }
          return n;
        },
        [](int fd) {
          const std::string path = path_of(fd);
          at(Call::fsync, path, false);
          const int rc = real.fsync(fd);
          if (point().after && point().call == Call::fsync && path.ends_with(point().suffix) &&
              seen.fetch_add(1) + 1 == point().nth) {
            ::raise(SIGKILL);
          }
          return rc;
        },
        [](const char* from, const char* to) {
          const std::string path = std::string(from) + " -> " + to;
          at(Call::rename, path, false);
          const int rc = real.rename(from, to);
          if (point().after && point().call == Call::rename && path.ends_with(point().suffix)) ::raise(SIGKILL);
          return rc;
        },
    };
  }
};

// A server killed at any step of a rewrite beside it: the log and index it
// leaves answer as a full replay of the log, every change it finished is in
// the log, and the next rewrite goes through.
TEST_F(BackgroundRewriteTest, killed_at_any_step_of_the_rewrite_loses_nothing) {
  const std::vector<KillPoint> points = {
      {"while the snapshot is written", Call::write, "ledger.log.compact", 1, false},
      {"before the snapshot is flushed", Call::fsync, "ledger.log.compact", 1, false},
      {"once the snapshot is flushed", Call::fsync, "ledger.log.compact", 1, true},
      {"before the later lines are flushed", Call::fsync, "ledger.log.compact", 2, false},
      {"before the rename", Call::rename, "ledger.log", 1, false},
      {"after the rename, before the index moves", Call::rename, "ledger.log", 1, true},
      {"after the directory is flushed, beside, once the index moved", Call::fsync, "data", 1, true},
  };
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = spawn([&] {
      ::close(acks[0]);
      Ledger ledger = testkit::open_test_ledger(dir, kBeside);
      {
        CompactLockHeld elsewhere(log);  // so that the kill comes after the lines below
        fill_to_the_rule(ledger);
        KillSwitch::install(point);
        for (std::uint64_t n = 1000; n < 1010; ++n) {
          ledger.put(make_record(n));
          ledger.record_hit(fingerprint(n - 1000));
          if (::write(acks[1], &n, sizeof n) != sizeof n) ::_exit(1);
        }
      }
      ledger.finish_rewrite();
      ledger.record_miss();
      ledger.finish_rewrite();  // (the directory is flushed beside, after the take-in)
      ::_exit(3);  // the kill point was not reached
    });
    ::close(acks[1]);
    std::set<std::uint64_t> stored;
    for (std::uint64_t n = 0; ::read(acks[0], &n, sizeof n) == sizeof n;) stored.insert(n);
    ::close(acks[0]);
    const int status = wait_for(child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(stored.size(), 10u);

    Ledger reopened = testkit::open_test_ledger(dir);
    EXPECT_TRUE(reopened.indexed());
    EXPECT_EQ(indexed_snapshot(reopened), full_replay_snapshot(dir));
    for (const std::uint64_t n : stored) {
      ASSERT_TRUE(reopened.lookup(fingerprint(n)).has_value()) << n;
      EXPECT_EQ(reopened.lookup(fingerprint(n - 1000))->hits, 1u) << n;
    }
    EXPECT_EQ(reopened.record_count(), 50u);

    // A leftover compact file is no obstacle to the next rewrite.
    Ledger next = testkit::open_test_ledger(dir, kBeside);
    for (int i = 0; i < 200 && !rewritten(log); ++i) {
      next.record_miss();
      next.finish_rewrite();
    }
    EXPECT_TRUE(rewritten(log));
    EXPECT_FALSE(std::filesystem::exists(compact_path(log)));
    expect_as_full_replay(next);
  }
}

// A server killed outright (kill -9 from outside, at a moment nothing in it
// chose) while its thread writes the compact file and its index for a
// ledger of some thousands of records: the next open answers as a full
// replay, and holds every change the server finished. Whatever the kill left
// of the new index's tables is emptied by the next rewrite, which goes
// through.
TEST_F(BackgroundRewriteTest, killed_from_outside_while_the_thread_writes_loses_nothing) {
  constexpr std::uint64_t kRecords = 6000;
  for (const int delay_ms : {5, 40, 150}) {
    SCOPED_TRACE(delay_ms);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string text = to_line(SchemaOp{make_schema("support.route")}) + "\n";
    for (std::uint64_t n = 0; n < kRecords; ++n) text += to_line(PutOp{make_record(n)}) + "\n";
    testkit::write_text(log, text);
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = spawn([&] {
      ::close(acks[0]);
      Ledger ledger = testkit::open_test_ledger(dir, kBeside);
      for (std::uint64_t i = 0; !ledger.rewriting(); ++i) ledger.record_hit(fingerprint(i % kRecords));
      const std::uint64_t started = 0;
      if (::write(acks[1], &started, sizeof started) != sizeof started) ::_exit(1);
      for (std::uint64_t n = kRecords;; ++n) {
        ledger.put(make_record(n));
        if (::write(acks[1], &n, sizeof n) != sizeof n) ::_exit(1);
      }
    });
    ::close(acks[1]);
    std::uint64_t started = 1;
    ASSERT_EQ(::read(acks[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    std::set<std::uint64_t> stored;
    for (std::uint64_t n = 0; ::read(acks[0], &n, sizeof n) == sizeof n;) stored.insert(n);
    ::close(acks[0]);
    const int status = wait_for(child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    Ledger reopened = testkit::open_test_ledger(dir);
    EXPECT_TRUE(reopened.indexed());
    EXPECT_EQ(indexed_snapshot(reopened), full_replay_snapshot(dir));
    for (const std::uint64_t n : stored) ASSERT_TRUE(reopened.lookup(fingerprint(n)).has_value()) << n;
    EXPECT_GE(reopened.record_count(), kRecords + stored.size());

    Ledger next = testkit::open_test_ledger(dir, kBeside);
    for (int i = 0; i < 100000 && !rewritten(log); ++i) {
      next.record_miss();
      next.finish_rewrite();
    }
    EXPECT_TRUE(rewritten(log));
    expect_as_full_replay(next);
  }
}

// Random changes, by this ledger and by others, with rewrites beside it taken
// in at random moments: after every step the answers through the index equal
// a fresh full replay.
TEST_F(BackgroundRewriteTest, random_histories_with_rewrites_beside_answer_as_a_full_replay) {
  std::mt19937 random(20261216);
  Ledger ledger = testkit::open_test_ledger(dir, kBeside);
  int taken_in = 0;
  for (int step = 0; step < 400; ++step) {
    const int action = std::uniform_int_distribution<int>(0, 99)(random);
    const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(0, 45)(random);
    const bool was_rewriting = ledger.rewriting();
    if (action < 30) {
      DecisionRecord record = make_record(n, n % 4 ? "support.route" : "lead.score");
      record.hits = n % 5;
      ledger.put(record);
    } else if (action < 65) {
      ledger.record_hit(fingerprint(n));
    } else if (action < 75) {
      ledger.record_miss();
    } else if (action < 80) {
      ledger.put_schema(make_schema("schema." + std::to_string(n % 6), 1 + static_cast<std::int64_t>(n % 2)));
    } else if (action < 88) {
      testkit::open_test_ledger(dir).record_hit(fingerprint(n));  // another writer, through the index
    } else if (action < 93) {
      append_text(log, to_line(HitOp{fingerprint(n), "2026-06-01T00:00:00.000Z"}) + "\n");  // and without
    } else {
      ledger.finish_rewrite();
    }
    if (was_rewriting && !ledger.rewriting()) ++taken_in;
    const std::string expected = full_replay_snapshot(dir);
    ledger.sync();
    ASSERT_EQ(indexed_snapshot(ledger), expected) << "step " << step;
    ASSERT_EQ(indexed_snapshot(testkit::open_test_ledger(dir)), expected) << "step " << step;
    ASSERT_TRUE(ledger.indexed()) << "step " << step;
  }
  EXPECT_GT(taken_in, 2);
  EXPECT_TRUE(rewritten(log));
}

}  // namespace
}  // namespace orvex
