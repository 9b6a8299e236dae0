// What each change says became of its lines (Kept), on a disk that fills up
// (writes cut short or refused) or a file that cannot be opened: the lines it
// says were written are in ledger.log, whole and once; the others are kept in
// memory, answered, and written first, in order, by the next change that has
// room.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "file_faults.h"
#include "ledger_fixture.h"
#include "store/ledger.h"
#include "store/record.h"

namespace orvex {
namespace {

using testkit::FileFaults;
using testkit::file_lines;
using testkit::file_text;
using testkit::fingerprint;
using testkit::make_record;
using Call = FileFaults::Call;

class LedgerKeptTest : public testkit::LedgerSandboxTest {
 protected:
  // The put lines of records `from` up to `to` (not included), as a batch.
  static std::vector<DecisionRecord> records(std::uint64_t from, std::uint64_t to) {
    std::vector<DecisionRecord> batch;
    for (std::uint64_t n = from; n < to; ++n) batch.push_back(make_record(n));
    return batch;
  }
  static std::size_t line_bytes(std::uint64_t n) { return put_line(make_record(n)).size() + 1; }
};

// Each way a line cannot reach the file gives the file and the system's reason.
TEST_F(LedgerKeptTest, a_change_that_is_not_written_says_where_and_why) {
  const struct {
    const char* name;
    FileFaults::Fault fault;
    const char* reason;
    std::size_t lines_before;  // (the file, once open, is kept open for appending)
  } cases[] = {
      {"a full disk", {Call::write, "ledger.log", ENOSPC}, "No space left on device", 1},
      {"an I/O error", {Call::write, "ledger.log", EIO}, "Input/output error", 1},
      {"a file it may not create", {Call::open, "ledger.log", EACCES}, "Permission denied", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    Ledger ledger = testkit::open_test_ledger(dir);
    if (c.lines_before > 0) {
      EXPECT_TRUE(ledger.put(make_record(1)).written);
    }
    FileFaults faults;
    faults.add(c.fault);
    const Kept kept = ledger.put(make_record(2));
    EXPECT_FALSE(kept.written);
    EXPECT_EQ(kept.path, log);
    EXPECT_EQ(kept.reason, c.reason);
    EXPECT_EQ(kept.what(), log.string() + ": " + c.reason);
    EXPECT_EQ(kept.lines_not_written, 1u);
    EXPECT_EQ(kept.decisions_not_written, 1u);
    EXPECT_FALSE(ledger.record_miss().written);
    EXPECT_TRUE(ledger.lookup(fingerprint(2)).has_value());  // answered from memory
    EXPECT_EQ(file_lines(log).size(), c.lines_before);
  }
}

// A batch cut short by a disk that fills keeps in the file every line that
// fitted whole (no torn piece, nothing written twice), says how many did not
// fit, and writes those first once there is room again.
TEST_F(LedgerKeptTest, a_batch_cut_short_keeps_the_whole_lines_that_fitted) {
  const std::size_t one = line_bytes(0);
  const struct {
    const char* name;
    std::size_t room;
    std::size_t fitted;  // whole lines of the batch of five
  } cases[] = {
      {"no room at all", 0, 0},
      {"room inside the first line", one / 2, 0},
      {"room for two lines exactly", 2 * one, 2},
      {"room for two lines and part of the third", 2 * one + one / 3, 2},
      {"room for all but the last line feed", 5 * one - 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    Ledger ledger = testkit::open_test_ledger(dir);
    ASSERT_TRUE(ledger.put(make_record(100)).written);
    const std::string before = file_text(log);
    {
      FileFaults faults;
      faults.limit_room("ledger.log", c.room);
      const Kept kept = ledger.put_all(records(0, 5));
      EXPECT_FALSE(kept.written);
      EXPECT_EQ(kept.lines_not_written, 5 - c.fitted);
      EXPECT_EQ(kept.decisions_not_written, 5 - c.fitted);
      EXPECT_EQ(kept.reason, "No space left on device");
      std::string expected = before;
      for (std::uint64_t n = 0; n < c.fitted; ++n) expected += put_line(make_record(n)) + "\n";
      EXPECT_EQ(file_text(log), expected);
      for (std::uint64_t n = 0; n < 5; ++n) EXPECT_TRUE(ledger.lookup(fingerprint(n)).has_value()) << n;
      EXPECT_EQ(ledger.record_count(), 6u);
    }
    // Room again: the next change writes the kept lines first, in order.
    EXPECT_TRUE(ledger.record_miss().written);
    std::string expected = before;
    for (std::uint64_t n = 0; n < 5; ++n) expected += put_line(make_record(n)) + "\n";
    EXPECT_EQ(file_text(log), expected + R"({"t":"miss"})" + "\n");
    EXPECT_EQ(testkit::indexed_snapshot(ledger), testkit::full_replay_snapshot(dir));
    EXPECT_EQ(testkit::indexed_snapshot(testkit::open_test_ledger(dir)), testkit::full_replay_snapshot(dir));
  }
}

// Hits and misses kept in memory are written once each when there is room:
// a count written twice would be a count that lies.
TEST_F(LedgerKeptTest, kept_counts_reach_the_file_once) {
  Ledger ledger = testkit::open_test_ledger(dir);
  ASSERT_TRUE(ledger.put(make_record(1)).written);
  {
    FileFaults faults;
    faults.limit_room("ledger.log", 5);
    EXPECT_FALSE(ledger.record_hit(fingerprint(1)).written);
    EXPECT_FALSE(ledger.record_miss().written);
    EXPECT_FALSE(ledger.record_hit(fingerprint(1)).written);
  }
  EXPECT_TRUE(ledger.put(make_record(2)).written);
  Ledger fresh = testkit::open_test_ledger(dir);
  EXPECT_EQ(fresh.hits(), 2u);
  EXPECT_EQ(fresh.misses(), 1u);
  EXPECT_EQ(fresh.lookup(fingerprint(1))->hits, 2u);
  EXPECT_EQ(testkit::indexed_snapshot(fresh), testkit::full_replay_snapshot(dir));
}

// flush_kept writes what is kept once there is room, and otherwise says how
// many lines, and how many decisions among them, are still only in memory.
TEST_F(LedgerKeptTest, flush_kept_writes_what_fits_or_says_what_is_left) {
  Ledger ledger = testkit::open_test_ledger(dir);
  EXPECT_TRUE(ledger.flush_kept().written);  // nothing kept: nothing to do
  EXPECT_FALSE(std::filesystem::exists(log));
  {
    FileFaults faults;
    faults.add({Call::write, "ledger.log", ENOSPC});
    (void)ledger.put_all(records(0, 3));
    ledger.record_miss();
    const Kept left = ledger.flush_kept();
    EXPECT_FALSE(left.written);
    EXPECT_EQ(left.lines_not_written, 4u);
    EXPECT_EQ(left.decisions_not_written, 3u);
    EXPECT_EQ(not_kept_at_stop(left),
              "4 ledger line(s) not kept (3 decision(s)): " + log.string() + ": No space left on device\n");
  }
  EXPECT_TRUE(ledger.flush_kept().written);
  EXPECT_EQ(file_lines(log).size(), 4u);
  EXPECT_TRUE(ledger.indexed());  // every line is in the file: back on ledger.idx
  EXPECT_EQ(testkit::indexed_snapshot(testkit::open_test_ledger(dir)), testkit::full_replay_snapshot(dir));
}

// A batch is one write and one index transaction, however many records.
TEST_F(LedgerKeptTest, a_batch_is_one_write) {
  Ledger ledger = testkit::open_test_ledger(dir);
  FileFaults faults;
  ASSERT_TRUE(ledger.put_all(records(0, 200)).written);
  std::size_t writes = 0;
  for (const auto& call : faults.calls()) writes += call.call == Call::write && call.path.ends_with("ledger.log");
  EXPECT_EQ(writes, 1u);
  EXPECT_EQ(ledger.record_count(), 200u);
  EXPECT_EQ(testkit::indexed_snapshot(ledger), testkit::full_replay_snapshot(dir));
}

}  // namespace
}  // namespace orvex
