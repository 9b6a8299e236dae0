// The ledger's guards against losing data, with its file operations made to
// fail or recorded (as root too, where permissions stop nothing): a ledger it
// cannot read is never touched, a rewrite reaches stable storage before it
// replaces the old file, and a failed step of a rewrite leaves the old file whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "file_faults.h"
#include "ledger_fixture.h"
#include "store/ledger_index.h"

namespace orvex {
namespace {

using testkit::FileFaults;
using testkit::file_lines;
using testkit::file_text;
using testkit::fingerprint;
using testkit::make_record;
using testkit::make_schema;
using testkit::snapshot;
using testkit::write_text;
using Call = FileFaults::Call;

class LedgerFaultsTest : public testkit::LedgerSandboxTest {
 protected:

  // A ledger of 40 records and a schema, as lines on disk.
  std::string write_forty_records() {
    std::string content = to_line(SchemaOp{make_schema("support.route")}) + "\n";
    for (std::uint64_t n = 0; n < 40; ++n) content += to_line(PutOp{make_record(n)}) + "\n";
    write_text(log, content);
    return content;
  }
};

// A ledger that exists but cannot be read opens empty, takes every change in
// memory, and leaves the file exactly as it was: no appended line, and no
// rewrite from what this process could see, however often the rule fires.
TEST_F(LedgerFaultsTest, unreadable_ledger_is_never_appended_to_or_rewritten) {
  const std::vector<FileFaults::NamedFault> cases = {
      {"open fails with EACCES", {Call::open, "ledger.log", EACCES}},
      {"open fails with EIO", {Call::open, "ledger.log", EIO}},
      {"open for reading fails with EACCES", {Call::open, "ledger.log", EACCES, true}},
      {"read fails with EIO", {Call::read, "ledger.log", EIO}},
      {"read fails with EACCES", {Call::read, "ledger.log", EACCES}},
  };
  for (const FileFaults::NamedFault& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = write_forty_records();
    {
      FileFaults faults;
      faults.add(c.fault);
      Ledger ledger = testkit::open_test_ledger(dir);
      EXPECT_EQ(ledger.record_count(), 0u);
      // 40 live entries: the rule would fire on the 81st change and then
      // every 80 or so; 400 changes pass it several times over.
      for (std::uint64_t n = 0; n < 400; ++n) {
        ledger.put(make_record(100 + n % 40));
        if (n % 50 == 0) ledger.record_miss();
      }
      EXPECT_EQ(ledger.record_count(), 40u);  // every change is still held in memory
      EXPECT_TRUE(ledger.lookup(fingerprint(139)).has_value());
    }
    EXPECT_EQ(file_text(log), content);
    EXPECT_FALSE(std::filesystem::exists(temporary));
  }
}

// The same when the file turns unreadable after a good open, while another
// process has written to it: what this process cannot read, it does not touch.
TEST_F(LedgerFaultsTest, ledger_unreadable_after_another_writer_appended_is_left_alone) {
  write_forty_records();
  Ledger ledger = testkit::open_test_ledger(dir);
  EXPECT_EQ(ledger.record_count(), 40u);
  testkit::append_text(log, to_line(PutOp{make_record(1000)}) + "\n");
  const std::string content = file_text(log);
  {
    FileFaults faults;
    faults.add({Call::read, "ledger.log", EIO});
    for (std::uint64_t n = 0; n < 400; ++n) ledger.put(make_record(100 + n % 40));
  }
  EXPECT_EQ(file_text(log), content);
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

// The rewrite file is written whole and flushed before it replaces the
// ledger, and the directory is flushed after the rename, so a crash at any
// moment leaves one whole ledger, old or new.
TEST_F(LedgerFaultsTest, rewrite_writes_then_syncs_the_file_then_renames_then_syncs_the_directory) {
  write_forty_records();
  Ledger ledger = testkit::open_test_ledger(dir);
  for (std::uint64_t n = 0; n < 41; ++n) ledger.record_miss();  // ops 82: one short of the rule
  ASSERT_EQ(ledger.ops(), 82u);

  FileFaults faults;
  ledger.record_miss();  // ops 83 > 2 × 41: rewrite
  ASSERT_EQ(file_lines(log).front().substr(0, 16), "{\"t\":\"counters\",");

  std::vector<std::string> order;
  const std::string tmp = temporary.string();
  const std::string directory = dir.string();
  for (const auto& made : faults.calls()) {
    if (made.call == Call::write && made.path == tmp) {
      if (order.empty() || order.back() != "write tmp") order.push_back("write tmp");
    } else if (made.call == Call::fsync && made.path == tmp) {
      order.push_back("fsync tmp");
    } else if (made.call == Call::rename) {
      order.push_back(made.path == tmp + " -> " + log.string() ? "rename tmp -> log" : "rename " + made.path);
    } else if (made.call == Call::fsync && made.path == directory) {
      order.push_back("fsync dir");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"write tmp", "fsync tmp", "rename tmp -> log", "fsync dir"}));
  EXPECT_EQ(snapshot(testkit::open_test_ledger(dir)), snapshot(ledger));
}

struct RewriteFault {
  const char* name;
  FileFaults::Fault fault;
  bool temporary_left;  // a failed rename leaves both files in place
};

// A rewrite that cannot be finished leaves ledger.log as it was (with the
// line of the change that set it off), and loses nothing.
TEST_F(LedgerFaultsTest, failed_rewrite_step_leaves_the_ledger_untouched) {
  const std::vector<RewriteFault> cases = {
      {"fsync of the rewrite file fails", {Call::fsync, "ledger.log.tmp", EIO}, false},
      {"the disk is full while writing the rewrite file", {Call::write, "ledger.log.tmp", ENOSPC}, false},
      {"the rewrite file cannot be created", {Call::open, "ledger.log.tmp", EACCES}, false},
      {"the rename fails", {Call::rename, "ledger.log", EIO}, true},
  };
  for (const RewriteFault& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    write_forty_records();
    Ledger ledger = testkit::open_test_ledger(dir);
    for (std::uint64_t n = 0; n < 41; ++n) ledger.record_miss();  // one short of the rule
    const std::string before = file_text(log);
    {
      FileFaults faults;
      faults.add(c.fault);
      ledger.record_miss();  // sets off the rewrite, which fails
      EXPECT_TRUE(std::any_of(faults.calls().begin(), faults.calls().end(),
                              [](const FileFaults::Made& made) { return made.failed_with != 0; }));
    }
    EXPECT_EQ(file_text(log), before + "{\"t\":\"miss\"}\n");
    EXPECT_EQ(std::filesystem::exists(temporary), c.temporary_left);
    EXPECT_EQ(snapshot(testkit::open_test_ledger(dir)), snapshot(ledger));
    // The next change that passes the rule rewrites the file for real.
    for (int i = 0; i < 100 && file_lines(log).front().find("counters") == std::string::npos; ++i) {
      ledger.record_miss();
    }
    EXPECT_EQ(file_lines(log).front().substr(0, 16), "{\"t\":\"counters\",");
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_EQ(snapshot(testkit::open_test_ledger(dir)), snapshot(ledger));
  }
}

// A full disk cuts an append short: the change stays in memory, and what
// reached the file before it is all still there.
TEST_F(LedgerFaultsTest, full_disk_while_appending_loses_nothing_stored_before) {
  Ledger ledger = testkit::open_test_ledger(dir);
  for (std::uint64_t n = 0; n < 5; ++n) ledger.put(make_record(n));
  const std::string before = file_text(log);
  {
    FileFaults faults;
    faults.add({Call::write, "ledger.log", ENOSPC});
    ledger.put(make_record(5));
    ledger.record_miss();
  }
  EXPECT_EQ(file_text(log), before);
  EXPECT_TRUE(ledger.lookup(fingerprint(5)).has_value());
  EXPECT_EQ(ledger.misses(), 1u);
  Ledger reopened = testkit::open_test_ledger(dir);
  EXPECT_EQ(reopened.record_count(), 5u);
  ledger.put(make_record(6));  // space again: appends go on
  EXPECT_TRUE(testkit::open_test_ledger(dir).lookup(fingerprint(6)).has_value());
}

// A change kept in memory when the disk was full is not lost for good: the
// next rewrite, once there is room, writes it with everything else.
TEST_F(LedgerFaultsTest, change_kept_in_memory_reaches_the_file_at_the_next_rewrite) {
  ::testing::internal::CaptureStderr();  // the one line saying the index moved to memory
  Ledger ledger = testkit::ledger_keeping_a_change_in_memory(dir);
  EXPECT_FALSE(ledger.indexed());
  EXPECT_FALSE(Ledger::open(dir).lookup(fingerprint(40)).has_value());
  for (std::uint64_t n = 0; n < 60; ++n) ledger.record_hit(fingerprint(n % 40));  // past the rule
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(file_lines(log).front().substr(0, 16), "{\"t\":\"counters\",");  // rewritten
  const auto kept = Ledger::open(dir).lookup(fingerprint(40));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(put_line(*kept), put_line(make_record(40)));
  EXPECT_EQ(testkit::indexed_snapshot(ledger), testkit::full_replay_snapshot(dir));
  EXPECT_TRUE(ledger.indexed());  // everything is in a file again: back on ledger.idx
}

// Changes kept in memory while no ledger.log could be made at all are not
// dropped when the file can be made after all: they are written first, in
// their order, by the next change.
TEST_F(LedgerFaultsTest, changes_kept_before_any_file_land_on_top_of_the_first_one) {
  Ledger ledger = testkit::open_test_ledger(dir);
  {
    FileFaults faults;
    faults.add({Call::open, "ledger.log", EACCES});
    ledger.put(make_record(1));
    ledger.record_miss();
  }
  EXPECT_FALSE(std::filesystem::exists(log));
  ledger.put(make_record(2));  // the file can be made now
  EXPECT_TRUE(ledger.lookup(fingerprint(1)).has_value());
  EXPECT_TRUE(ledger.lookup(fingerprint(2)).has_value());
  EXPECT_EQ(ledger.misses(), 1u);
  EXPECT_EQ(ledger.ops(), 3u);
  const auto lines = file_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], put_line(make_record(1)));
  EXPECT_EQ(lines[1], R"({"t":"miss"})");
  EXPECT_EQ(lines[2], put_line(make_record(2)));
  EXPECT_EQ(testkit::indexed_snapshot(ledger), testkit::full_replay_snapshot(dir));
  EXPECT_TRUE(ledger.indexed());  // every change is in the file: back on ledger.idx
}

// A rewrite that fails, at whatever step, after a change was kept in
// memory: the kept change is still answered, and the next rewrite that goes
// through writes it.
TEST_F(LedgerFaultsTest, change_kept_in_memory_outlives_a_failed_rewrite) {
  const std::vector<FileFaults::NamedFault> cases = {
      {"the rewrite file cannot be created", {Call::open, "ledger.log.tmp", EACCES}},
      {"its flush fails", {Call::fsync, "ledger.log.tmp", EIO}},
      {"the rename fails", {Call::rename, "ledger.log", EIO}},
  };
  for (const FileFaults::NamedFault& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    ::testing::internal::CaptureStderr();  // the one line saying the index moved to memory
    Ledger ledger = testkit::ledger_keeping_a_change_in_memory(dir);
    {
      FileFaults faults;
      faults.add(c.fault);
      for (std::uint64_t n = 0; n < 60; ++n) ledger.record_hit(fingerprint(n % 40));  // past the rule
      EXPECT_TRUE(std::any_of(faults.calls().begin(), faults.calls().end(),
                              [](const FileFaults::Made& made) { return made.failed_with != 0; }));
    }
    ASSERT_FALSE(file_lines(log).front().starts_with("{\"t\":\"counters\""));  // not rewritten
    EXPECT_TRUE(ledger.lookup(fingerprint(40)).has_value());
    EXPECT_EQ(ledger.record_count(), 41u);
    ledger.record_miss();  // still past the rule: rewritten now
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(file_lines(log).front().substr(0, 16), "{\"t\":\"counters\",");
    const auto kept = Ledger::open(dir).lookup(fingerprint(40));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(put_line(*kept), put_line(make_record(40)));
  }
}

// The index cannot grow (as when the disk is full): every
// step goes on from the log, answers as a full replay does, loses nothing,
// and the ledger says so in one line at most.
TEST_F(LedgerFaultsTest, index_that_cannot_grow_falls_back_to_a_full_replay) {
  const LedgerOptions small{.index_page_limit = 16};
  const auto expect_all_there = [](Ledger& ledger) {
    EXPECT_EQ(ledger.record_count(), 600u);
    EXPECT_EQ(ledger.schema_count(), 1u);
    EXPECT_EQ(ledger.hits(), 200u);
    EXPECT_EQ(ledger.misses(), 1u);
    for (std::uint64_t n = 0; n < 600; ++n) {
      const auto found = ledger.lookup(fingerprint(n));
      ASSERT_TRUE(found.has_value()) << n;
      EXPECT_EQ(found->hits, n % 3 == 0 ? 1u : 0u) << n;
    }
  };
  std::vector<std::string> seen;
  ::testing::internal::CaptureStderr();
  {
    Ledger ledger = testkit::open_test_ledger(dir, small);
    EXPECT_TRUE(ledger.indexed());  // an empty ledger's index fits
    ledger.put_schema(make_schema("support.route"));
    for (std::uint64_t n = 0; n < 600; ++n) {
      ledger.put(make_record(n));
      if (n % 3 == 0) ledger.record_hit(fingerprint(n));
    }
    ledger.record_miss();
    EXPECT_FALSE(ledger.indexed());
    expect_all_there(ledger);
    seen.push_back(testkit::indexed_snapshot(ledger));
  }
  {
    Ledger behind = testkit::open_test_ledger(dir, small);  // an index behind the log, that cannot catch up
    EXPECT_FALSE(behind.indexed());
    expect_all_there(behind);
    seen.push_back(testkit::indexed_snapshot(behind));
  }
  std::filesystem::remove(dir / "ledger.idx");
  {
    Ledger rebuilt = testkit::open_test_ledger(dir, small);  // an index that cannot be built
    EXPECT_FALSE(rebuilt.indexed());
    expect_all_there(rebuilt);
    seen.push_back(testkit::indexed_snapshot(rebuilt));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(file_lines(log).size(), 1u + 600u + 200u + 1u);  // every change reached the log

  const std::string expected = testkit::full_replay_snapshot(dir);
  for (const std::string& snapshot_seen : seen) EXPECT_EQ(snapshot_seen, expected);
  Ledger roomy = testkit::open_test_ledger(dir);  // room again: the index is built and used
  EXPECT_TRUE(roomy.indexed());
  EXPECT_EQ(testkit::indexed_snapshot(roomy), expected);
}

}  // namespace
}  // namespace orvex
