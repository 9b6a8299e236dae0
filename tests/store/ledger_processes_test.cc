// Several ledgers on one data directory: readers catch up with what others
// wrote, writers never drop each other's lines, and a writer killed at any
// moment loses nothing it had finished storing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "ledger_fixture.h"

namespace orvex {
namespace {

using testkit::spawn;
using testkit::wait_for;

using testkit::append_text;
using testkit::file_lines;
using testkit::fingerprint;
using testkit::make_record;
using testkit::make_schema;
using testkit::snapshot;

class SharedLedgerTest : public testkit::LedgerSandboxTest {
 protected:

  // What a freshly opened ledger holds, to compare a long-lived one against.
  void expect_same_as_fresh(Ledger& ledger) {
    ledger.sync();
    Ledger fresh = Ledger::open(dir);
    EXPECT_EQ(snapshot(ledger), snapshot(fresh));
    EXPECT_EQ(ledger.ops(), fresh.ops());
  }
};


TEST_F(SharedLedgerTest, reader_sees_appends_and_rewrites_of_another_ledger) {
  Ledger server = Ledger::open(dir);
  Ledger command = Ledger::open(dir);

  command.put_schema(make_schema("support.route"));
  command.put(make_record(1));
  const auto found = server.lookup(fingerprint(1));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->answers, make_record(1).answers);
  EXPECT_EQ(server.schemas().size(), 1u);

  command.record_hit(fingerprint(1));
  command.record_miss();
  EXPECT_EQ(server.lookup(fingerprint(1))->hits, 1u);
  EXPECT_EQ(server.hits(), 1u);
  EXPECT_EQ(server.misses(), 1u);
  expect_same_as_fresh(server);

  // A rewrite replaces the file: the reader replays the new one whole, without
  // counting anything twice.
  for (std::uint64_t n = 0; n < 80; ++n) command.put(make_record(n % 40));
  EXPECT_EQ(file_lines(log).front().substr(0, 16), "{\"t\":\"counters\",");
  expect_same_as_fresh(server);
  EXPECT_EQ(server.records().size(), 40u);
  EXPECT_EQ(server.lookup(fingerprint(1))->hits, 0u);  // replaced by a later put
  EXPECT_EQ(server.hits(), 1u);
}

TEST_F(SharedLedgerTest, stale_writer_catches_up_before_appending_and_rewriting) {
  Ledger first = Ledger::open(dir);
  Ledger second = Ledger::open(dir);
  for (std::uint64_t n = 0; n < 40; ++n) second.put(make_record(n));
  second.record_miss();
  // `first` has not looked at the file since it opened; its rewrite must
  // still carry everything `second` stored.
  for (std::uint64_t n = 0; n < 100; ++n) first.put(make_record(100 + n % 20));
  EXPECT_EQ(file_lines(log).front().substr(0, 16), "{\"t\":\"counters\",");

  Ledger fresh = Ledger::open(dir);
  EXPECT_EQ(fresh.records().size(), 60u);
  for (std::uint64_t n = 0; n < 40; ++n) EXPECT_TRUE(fresh.records().contains(fingerprint(n))) << n;
  EXPECT_EQ(fresh.misses(), 1u);
  expect_same_as_fresh(first);
  expect_same_as_fresh(second);
}

TEST_F(SharedLedgerTest, partial_line_is_taken_once_it_is_complete) {
  Ledger reader = Ledger::open(dir);
  Ledger writer = Ledger::open(dir);
  writer.record_miss();
  const std::string line = to_line(PutOp{make_record(5)});
  append_text(log, line.substr(0, 30));
  reader.sync();
  EXPECT_EQ(reader.misses(), 1u);
  EXPECT_TRUE(reader.records().empty());
  append_text(log, line.substr(30) + "\n");
  EXPECT_TRUE(reader.lookup(fingerprint(5)).has_value());
  EXPECT_EQ(reader.ops(), 2u);
  reader.sync();
  EXPECT_EQ(reader.ops(), 2u);
}

TEST_F(SharedLedgerTest, file_cut_short_or_removed_by_hand) {
  Ledger ledger = Ledger::open(dir);
  for (std::uint64_t n = 0; n < 3; ++n) ledger.put(make_record(n));
  // Emptied in place: the file is the truth, so the index empties too.
  std::filesystem::resize_file(log, 0);
  ledger.sync();
  EXPECT_TRUE(ledger.records().empty());
  EXPECT_EQ(ledger.ops(), 0u);
  ledger.put(make_record(9));
  expect_same_as_fresh(ledger);
  EXPECT_EQ(ledger.records().size(), 1u);
}

TEST_F(SharedLedgerTest, concurrent_processes_lose_no_record) {
  constexpr int kWriters = 3;
  constexpr std::uint64_t kRecordsEach = 300;
  Ledger watcher = Ledger::open(dir);

  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    children.push_back(spawn([&, writer] {
      Ledger ledger = Ledger::open(dir);
      const std::uint64_t base = (writer + 1) * 1'000'000ull;
      for (std::uint64_t i = 0; i < kRecordsEach; ++i) {
        if (i % 10 == 0) ledger.put_schema(make_schema("schema." + std::to_string(writer), 1 + i / 100));
        ledger.record_miss();
        ledger.put(make_record(base + i, "schema." + std::to_string(writer)));
        ledger.record_hit(fingerprint(base + i));
        // Another writer's record, when this one already sees it.
        if (ledger.lookup(fingerprint(base % 3'000'000 + 1'000'000 + i / 2))) {
          ledger.record_hit(fingerprint(base % 3'000'000 + 1'000'000 + i / 2));
        }
      }
    }));
  }
  for (const pid_t child : children) {
    const int status = wait_for(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  Ledger fresh = Ledger::open(dir);
  ASSERT_EQ(fresh.records().size(), kWriters * kRecordsEach);
  for (int writer = 0; writer < kWriters; ++writer) {
    for (std::uint64_t i = 0; i < kRecordsEach; ++i) {
      EXPECT_TRUE(fresh.records().contains(fingerprint((writer + 1) * 1'000'000ull + i))) << writer << " " << i;
    }
  }
  EXPECT_EQ(fresh.misses(), kWriters * kRecordsEach);
  std::uint64_t record_hits = 0;
  for (const auto& [fpr, record] : fresh.records()) record_hits += record.hits;
  EXPECT_EQ(fresh.hits(), record_hits);  // no record was replaced, so every hit is on a held record
  EXPECT_GE(fresh.hits(), kWriters * kRecordsEach);
  EXPECT_EQ(fresh.schemas().size(), kWriters * 3u);
  EXPECT_TRUE(fresh.indexed());
  EXPECT_EQ(testkit::indexed_snapshot(fresh), testkit::full_replay_snapshot(dir));
  // Lines never interleave: every line of the file reads back.
  for (const auto& line : file_lines(log)) EXPECT_TRUE(from_line(line).has_value()) << line;
  expect_same_as_fresh(watcher);
}

// Processes forked from one that had the ledger open (and its lock file
// with it) write at once through the ledger they inherited, rewriting the
// file often: each must take the lock on a descriptor of its own, since a
// lock on the shared one would keep neither out. Every record stays, and
// every line reads back.
TEST_F(SharedLedgerTest, processes_forked_with_an_open_ledger_take_turns) {
  constexpr std::uint64_t kWriters = 3;
  constexpr std::uint64_t kRecordsEach = 150;
  // With the index in memory (its file blocked) the lock is all that keeps
  // the writers apart: no index transaction serializes them.
  // Each round is a fresh race: several make a lock that keeps no one out show.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(index);
    ::testing::internal::CaptureStderr();  // the one line saying the index is not used
    Ledger ledger = Ledger::open(dir);
    ledger.record_miss();  // the lock file is open in this process now
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (std::uint64_t writer = 1; writer <= kWriters; ++writer) {
      children.push_back(spawn([&, writer] {
        ::close(go[1]);
        char told = 0;
        if (::read(go[0], &told, 1) != 0) ::_exit(1);  // both start when the pipe closes
        for (std::uint64_t i = 0; i < kRecordsEach; ++i) {
          ledger.put(make_record(writer * 1000 + i));
          ledger.put(make_record(writer * 1000 + i / 2));  // replacing: the file outgrows the index, rewrites come often
        }
      }));
    }
    ::close(go[0]);
    ::close(go[1]);
    // A writer that never gets the lock must not hold the test up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const pid_t child : children) {
      int status = 0;
      while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(child, SIGKILL);
          wait_for(child);
          FAIL() << "a forked writer did not finish";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    EXPECT_EQ(file_lines(log).front().substr(0, 16), "{\"t\":\"counters\",");  // rewrites happened
    for (const auto& line : file_lines(log)) EXPECT_TRUE(from_line(line).has_value()) << line;
    Ledger fresh = Ledger::open(dir);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testkit::indexed_snapshot(fresh), testkit::full_replay_snapshot(dir));
    for (std::uint64_t writer = 1; writer <= kWriters; ++writer) {
      for (std::uint64_t i = 0; i < kRecordsEach; ++i) {
        EXPECT_TRUE(fresh.lookup(fingerprint(writer * 1000 + i)).has_value()) << writer << " " << i;
      }
    }
    EXPECT_EQ(fresh.misses(), 1u);
  }
}

// A writer killed at a random moment, in the middle of an append or of a
// rewrite, loses none of the records whose put had returned.
TEST_F(SharedLedgerTest, killed_writer_loses_nothing_it_finished) {
  std::mt19937 random(20261214);
  std::set<std::uint64_t> stored;
  std::uint64_t next = 1;
  for (int round = 0; round < 12; ++round) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const std::uint64_t first = next;
    const pid_t child = spawn([&] {
      ::close(acks[0]);
      Ledger ledger = Ledger::open(dir);
      const auto padded = [](std::uint64_t n) {
        DecisionRecord record = make_record(n);
        record.answers["padding"] = std::string(2000, 'p');  // so that rewrites take a while
        return record;
      };
      for (std::uint64_t n = first;; ++n) {
        ledger.put(padded(n));
        // Replacing older records makes the file outgrow the index, so rewrites come often.
        for (std::uint64_t j = 1; j <= 3; ++j) ledger.put(padded((n * 7 + j) % n + 1));
        if (::write(acks[1], &n, sizeof n) != sizeof n) ::_exit(1);
      }
    });
    ::close(acks[1]);
    const std::uint64_t kill_after = std::uniform_int_distribution<std::uint64_t>(5, 150)(random);
    std::uint64_t received = 0;
    std::uint64_t n = 0;
    while (::read(acks[0], &n, sizeof n) == sizeof n) {
      stored.insert(n);
      next = std::max(next, n + 1);
      if (++received == kill_after) ::kill(child, SIGKILL);
    }
    ::close(acks[0]);
    const int status = wait_for(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    next += 1000;  // numbers the killed writer may have used without acknowledging

    Ledger reopened = Ledger::open(dir);
    for (const std::uint64_t kept : stored) ASSERT_TRUE(reopened.records().contains(fingerprint(kept))) << kept;
    // Killed in the middle of an index update or not, the index tells what the log says.
    EXPECT_TRUE(reopened.indexed());
    EXPECT_EQ(testkit::indexed_snapshot(reopened), testkit::full_replay_snapshot(dir)) << "round " << round;
  }
  EXPECT_GT(stored.size(), 12u * 5u - 1);
}

// A writer killed while it writes the rewrite file leaves the ledger as it was
// before the rewrite, whole; the leftover file is overwritten by the next one.
TEST_F(SharedLedgerTest, writer_killed_during_a_rewrite_leaves_the_old_ledger_whole) {
  // 1 000 records and as many miss lines: the next append passes the rule and
  // starts a rewrite of some 10 MB, long enough to be caught in the act.
  constexpr std::uint64_t kRecords = 1000;
  std::string content;
  for (std::uint64_t n = 0; n < kRecords; ++n) {
    DecisionRecord record = make_record(n);
    record.answers["padding"] = std::string(10000, 'p');
    content += to_line(PutOp{record}) + "\n{\"t\":\"miss\"}\n";
  }
  const std::filesystem::path temporary = dir / "ledger.log.tmp";

  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    testkit::write_text(log, content);
    const pid_t child = spawn([&] {
      Ledger ledger = Ledger::open(dir);
      ledger.record_hit(fingerprint(0));  // line 2 001 of 1 000 live entries: rewrite
    });
    // Kill the child as soon as its rewrite file appears (unless it finishes first).
    int status = 0;
    bool finished = false;
    while (!std::filesystem::exists(temporary)) {
      if (::waitpid(child, &status, WNOHANG) == child) {
        finished = true;
        break;
      }
      ::sched_yield();
    }
    if (finished) continue;  // the rewrite was over before it was seen; try again
    ::kill(child, SIGKILL);
    wait_for(child);
    caught = true;

    // The ledger is the old file plus the appended hit line, all of it readable.
    Ledger reopened = Ledger::open(dir);
    EXPECT_EQ(testkit::indexed_snapshot(reopened), testkit::full_replay_snapshot(dir));
    EXPECT_EQ(reopened.ops(), 2 * kRecords + 1);
    EXPECT_EQ(reopened.hits(), 1u);
    EXPECT_EQ(reopened.misses(), kRecords);
    EXPECT_EQ(reopened.records().size(), kRecords);
    EXPECT_EQ(reopened.lookup(fingerprint(0))->hits, 1u);

    // The next rewrite replaces the leftover and keeps everything.
    const std::string before = snapshot(reopened);
    reopened.record_miss();
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_EQ(file_lines(log).size(), 1 + kRecords);
    Ledger after = Ledger::open(dir);
    EXPECT_EQ(after.misses(), kRecords + 1);
    EXPECT_EQ(after.hits(), 1u);
    EXPECT_EQ(snapshot(after), snapshot(reopened));
  }
  EXPECT_TRUE(caught) << "no rewrite was caught in the middle";
}

}  // namespace
}  // namespace orvex
