// Values ledger.idx can hold that no write of it ever leaves (a count below
// zero, coverage past the end of the file it describes) are damage: the
// index is set aside and rebuilt, and the answers are the log's. And the
// tallies per schema, which statistics show, survive a rewrite as a rebuild
// from ledger.log gives them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file_faults.h"
#include "ledger_fixture.h"
#include "store/ledger.h"
#include "store/record.h"

namespace orvex {
namespace {

using testkit::file_lines;
using testkit::fingerprint;
using testkit::make_record;
using testkit::make_schema;

class LedgerChecksTest : public testkit::LedgerSandboxTest {
 protected:
  // Records of three schemas, some hit more than once, and a replaced one.
  static void fill(Ledger& ledger, std::uint64_t records) {
    for (const char* id : {"support.route", "billing.tag", "lead.score"}) ledger.put_schema(make_schema(id));
    const char* ids[] = {"support.route", "billing.tag", "lead.score"};
    for (std::uint64_t n = 0; n < records; ++n) ledger.put(make_record(n, ids[n % 3]));
    for (std::uint64_t n = 0; n < records; n += 2) ledger.record_hit(fingerprint(n));
    for (std::uint64_t n = 0; n < records; n += 5) ledger.record_hit(fingerprint(n));
    ledger.put(make_record(1, "lead.score"));  // moves a decision to another schema
  }

  static std::string tallies(Ledger& ledger) {
    std::string text;
    for (const auto& [id, totals] : ledger.schema_tallies()) {
      text += id + " decisions=" + std::to_string(totals.decisions) + " hits=" + std::to_string(totals.hits) + "\n";
    }
    return text;
  }

  // What an index built afresh from ledger.log gives (ledger.idx removed first).
  std::string rebuilt_tallies() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(index.string() + suffix);
    Ledger fresh = Ledger::open(dir);
    EXPECT_EQ(fresh.index_builds(), 1u);
    return tallies(fresh);
  }

  void run_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
  }
};

TEST_F(LedgerChecksTest, impossible_values_in_the_index_are_damage) {
  const std::vector<std::pair<const char*, std::string>> lies = {
      {"a schemas count of -1", "UPDATE counts SET schemas = -1 WHERE id = 1"},
      {"a records count of -1", "UPDATE counts SET records = -1 WHERE id = 1"},
      {"coverage past the file's size", "UPDATE coverage SET covered = size + 100"},
  };
  for (const auto& [name, sql] : lies) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir);
    {
      Ledger ledger = Ledger::open(dir);
      fill(ledger, 30);
    }
    run_sql(sql);
    const std::string expected = testkit::full_replay_snapshot(dir);

    ::testing::internal::CaptureStderr();
    Ledger ledger = Ledger::open(dir);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::exists(dir / "ledger.idx.damaged")) << err;
    EXPECT_TRUE(ledger.indexed());
    EXPECT_EQ(ledger.record_count(), 30u);
    EXPECT_EQ(ledger.schema_count(), 3u);
    EXPECT_EQ(testkit::indexed_snapshot(ledger), expected);
    // And changes go on landing where a replay finds them.
    ledger.put(make_record(500));
    EXPECT_EQ(testkit::indexed_snapshot(ledger), testkit::full_replay_snapshot(dir));
    EXPECT_EQ(ledger.record_count(), 31u);
  }
}

// A rewrite within a change and one beside the ledger leave the same tallies
// per schema as an index built afresh from the rewritten file.
TEST_F(LedgerChecksTest, tallies_after_a_rewrite_equal_those_of_a_rebuilt_index) {
  for (const RewriteMode mode : {RewriteMode::inline_, RewriteMode::beside}) {
    SCOPED_TRACE(mode == RewriteMode::inline_ ? "within a change" : "beside");
    std::filesystem::remove_all(dir);
    std::string before;
    std::string after;
    {
      Ledger ledger = Ledger::open(dir, LedgerOptions{.rewrite = mode});
      fill(ledger, 40);
      before = tallies(ledger);
      for (int i = 0; i < 200 && !file_lines(log).front().starts_with(R"({"t":"counters")"); ++i) {
        ledger.record_miss();
        ledger.finish_rewrite();
      }
      ASSERT_TRUE(file_lines(log).front().starts_with(R"({"t":"counters")")) << "rewritten";
      after = tallies(ledger);
      Ledger other = Ledger::open(dir);  // another process, through the same file
      EXPECT_EQ(after, tallies(other));
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(after, rebuilt_tallies());
  }
}

// The index's WAL stays small against the log however many changes come, in
// a command and in a server, and a server leaves none behind when it closes.
TEST_F(LedgerChecksTest, the_index_wal_stays_small_against_the_log) {
  const std::filesystem::path wal = index.string() + "-wal";
  for (const RewriteMode mode : {RewriteMode::inline_, RewriteMode::beside}) {
    SCOPED_TRACE(mode == RewriteMode::inline_ ? "a command" : "a server");
    std::filesystem::remove_all(dir);
    std::uintmax_t largest = 0;
    {
      Ledger ledger = Ledger::open(dir, LedgerOptions{.rewrite = mode});
      for (std::uint64_t n = 0; n < 600; ++n) {
        ledger.record_miss();
        ledger.put(make_record(n));
        // (While a rewrite is written beside, its thread copies the WAL; the
        // server takes the rewrite in when it is idle, as here.)
        ledger.finish_rewrite();
        const std::uintmax_t size = std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0;
        largest = std::max(largest, size);
        // (A quarter of the log, and never less than room for a few dozen changes.)
        EXPECT_LE(size, std::max<std::uintmax_t>(256 << 10, std::filesystem::file_size(log) / 4)) << n;
      }
    }
    EXPECT_GT(largest, 0u);
    if (mode == RewriteMode::beside) {
      EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    }
    EXPECT_EQ(testkit::indexed_snapshot(testkit::open_test_ledger(dir)), testkit::full_replay_snapshot(dir));
  }
}

}  // namespace
}  // namespace orvex
