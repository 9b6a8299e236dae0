// The index beside the ledger: it is only ever a faster way to the answers a
// full replay of ledger.log gives. Deleted, damaged, stale, copied from
// elsewhere or unusable, it is rebuilt or set aside, and nothing changes but
// the speed; where it cannot be used at all, one warning line says so.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <random>
#include <set>

#include "ledger_fixture.h"

namespace orvex {
namespace {

using testkit::append_text;
using testkit::file_lines;
using testkit::file_text;
using testkit::fingerprint;
using testkit::make_record;
using testkit::make_schema;
using testkit::snapshot;
using testkit::write_text;

// What a full replay of the log gives, and what the ledger gives through its index.
std::string replayed(const std::filesystem::path& dir) { return testkit::full_replay_snapshot(dir); }

std::string through_index(const std::filesystem::path& dir) {
  Ledger ledger = Ledger::open(dir);
  EXPECT_TRUE(ledger.indexed());
  return testkit::indexed_snapshot(ledger);
}

class LedgerIndexTest : public testkit::LedgerSandboxTest {
 protected:

  void fill(Ledger& ledger, std::uint64_t records) {
    ledger.put_schema(make_schema("support.route"));
    ledger.put_schema(make_schema("billing.tag", 2));
    for (std::uint64_t n = 0; n < records; ++n) ledger.put(make_record(n, n % 3 ? "support.route" : "billing.tag"));
    for (std::uint64_t n = 0; n < records; n += 3) ledger.record_hit(fingerprint(n));
    ledger.record_miss();
  }
};

TEST_F(LedgerIndexTest, index_is_built_beside_the_log_and_answers_as_a_full_replay) {
  {
    Ledger ledger = Ledger::open(dir);
    EXPECT_TRUE(ledger.indexed());
    fill(ledger, 20);
  }
  EXPECT_TRUE(std::filesystem::exists(index));
  EXPECT_EQ(through_index(dir), replayed(dir));
  Ledger ledger = Ledger::open(dir);
  EXPECT_EQ(ledger.lookup(fingerprint(3))->hits, 1u);
  EXPECT_EQ(ledger.record_count(), 20u);
  EXPECT_EQ(ledger.schema_count(), 2u);
}

struct Damage {
  const char* name;
  std::function<void(const std::filesystem::path& index)> apply;
};

// Whatever happened to the index file, the ledger answers as the log says.
TEST_F(LedgerIndexTest, damaged_or_missing_index_never_changes_an_answer) {
  const std::vector<Damage> damages = {
      {"deleted", [](const auto& index) { std::filesystem::remove(index); }},
      {"truncated to half", [](const auto& index) {
         std::filesystem::resize_file(index, std::filesystem::file_size(index) / 2);
       }},
      {"truncated to nothing", [](const auto& index) { std::filesystem::resize_file(index, 0); }},
      // (Whole pages are still there: the loss is in what the last one held.)
      {"cut inside its last page", [](const auto& index) {
         std::filesystem::resize_file(index, std::filesystem::file_size(index) - 100);
       }},
      {"filled with garbage", [](const auto& index) {
         const auto size = std::filesystem::file_size(index);
         std::string garbage(size, '\0');
         std::mt19937 random(7);
         for (char& c : garbage) c = static_cast<char>(random());
         write_text(index, garbage);
       }},
      {"replaced by a directory", [](const auto& index) {
         std::filesystem::remove(index);
         std::filesystem::create_directories(index / "x");
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::filesystem::remove_all(dir);
    {
      Ledger ledger = Ledger::open(dir);
      fill(ledger, 40);
    }
    const std::string expected = replayed(dir);
    damage.apply(index);
    {
      Ledger ledger = Ledger::open(dir);
      EXPECT_EQ(testkit::indexed_snapshot(ledger), expected);
      // And it goes on working: changes land in the log.
      ledger.put(make_record(500));
      ledger.record_hit(fingerprint(500));
      EXPECT_EQ(ledger.lookup(fingerprint(500))->hits, 1u);
    }
    std::filesystem::remove_all(index);
    const std::string after = replayed(dir);
    EXPECT_NE(after.find(fingerprint(500)), std::string::npos);
  }
}

// The log changed behind the index's back: edited by hand, cut short,
// replaced by another file of the same size, or appended to by a plain >>.
TEST_F(LedgerIndexTest, log_changed_without_the_index_is_noticed) {
  const std::vector<Damage> edits = {
      {"edited in the middle at the same size", [](const auto& log) {
         std::string text = file_text(log);
         const std::size_t at = text.find("\"source\":\"mock\"");
         text.replace(at, 15, "\"source\":\"edit\"");
         write_text(log, text);
       }},
      {"cut short", [](const auto& log) {
         std::filesystem::resize_file(log, std::filesystem::file_size(log) / 2);
       }},
      {"replaced by another file of the same size", [](const auto& log) {
         std::string text = file_text(log);
         std::string other = text;
         const std::size_t at = other.find(fingerprint(1));
         other.replace(at, 64, fingerprint(999));
         std::filesystem::remove(log);
         write_text(log, other);
       }},
      {"appended to by >>", [](const auto& log) {
         append_text(log, to_line(PutOp{make_record(777)}) + "\n" + to_line(HitOp{fingerprint(2), "2027-01-01T00:00:00.000Z"}) + "\n");
       }},
      {"appended to with a torn last line", [](const auto& log) {
         append_text(log, to_line(PutOp{make_record(778)}).substr(0, 50));
       }},
  };
  for (const Damage& edit : edits) {
    SCOPED_TRACE(edit.name);
    std::filesystem::remove_all(dir);
    Ledger long_lived = Ledger::open(dir);
    fill(long_lived, 40);
    ::usleep(20'000);  // a hand edit comes later than the last write
    edit.apply(log);
    const std::string expected = replayed(dir);
    EXPECT_EQ(through_index(dir), expected);
    long_lived.sync();
    EXPECT_EQ(testkit::indexed_snapshot(long_lived), expected);
  }
}

// An index whose entries are well formed but wrong: it points a fingerprint
// at another record's put line, or beyond the end of the log, or counts
// otherwise, or points a schema key at another document's line. The
// check of the line read back catches the lie: the answer is the log's,
// the index is set aside and rebuilt, and one line says so.
TEST_F(LedgerIndexTest, index_entry_pointing_at_another_line_never_gives_that_line) {
  const std::vector<std::pair<const char*, std::string>> lies = {
      {"at another record's put line",
       "UPDATE records SET offset = (SELECT offset FROM records WHERE fingerprint = x'3035'),"
       " length = (SELECT length FROM records WHERE fingerprint = x'3035') WHERE fingerprint = x'3033'"},
      {"beyond the end of the log", "UPDATE records SET offset = 1000000 WHERE fingerprint = x'3033'"},
      {"at a line of another kind", "UPDATE records SET offset = 0 WHERE fingerprint = x'3033'"},
      {"a schema key at another document's schema line",
       "UPDATE schemas SET offset = (SELECT offset FROM schemas WHERE key = CAST('billing.tag@2' AS BLOB)),"
       " length = (SELECT length FROM schemas WHERE key = CAST('billing.tag@2' AS BLOB))"
       " WHERE key = CAST('support.route@1' AS BLOB)"},
  };
  for (const auto& [name, sql] : lies) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir);
    {
      Ledger ledger = Ledger::open(dir);
      fill(ledger, 40);
      DecisionRecord three = make_record(3);
      three.fingerprint = "03";
      DecisionRecord five = make_record(5);
      five.fingerprint = "05";
      ledger.put(three);
      ledger.put(five);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
    const std::string expected = replayed(dir);

    ::testing::internal::CaptureStderr();
    Ledger ledger = Ledger::open(dir);
    const auto found = ledger.lookup("03");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->fingerprint, "03");
    EXPECT_EQ(found->answers, make_record(3).answers);
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(ledger.indexed());
    EXPECT_EQ(testkit::indexed_snapshot(ledger), expected);
    EXPECT_TRUE(std::filesystem::exists(dir / "ledger.idx.damaged"));
  }
}

// Which full build of the index is on disk (drawn afresh at each one).
std::int64_t index_generation(const std::filesystem::path& index) {
  sqlite3* db = nullptr;
  std::int64_t generation = -1;
  if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT generation FROM coverage", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      generation = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return generation;
}

// An append after a last line without its line feed (torn, or valid on its
// own) puts a line feed first; the index then covers the whole file as that
// write left it, so the next process answers from it without indexing afresh.
TEST_F(LedgerIndexTest, append_after_an_unterminated_line_leaves_the_index_covering_the_file) {
  const std::string put1 = to_line(PutOp{make_record(1)});
  for (const std::string& last : {put1.substr(0, 40), to_line(PutOp{make_record(3)})}) {
    SCOPED_TRACE(last.size());
    std::filesystem::remove_all(dir);
    write_text(log, put1 + "\n" + last);
    {
      Ledger ledger = Ledger::open(dir);
      ledger.put(make_record(2));
    }
    EXPECT_EQ(file_text(log), put1 + "\n" + last + "\n" + to_line(PutOp{make_record(2)}) + "\n");
    const std::int64_t built = index_generation(index);
    ASSERT_NE(built, -1);
    Ledger reopened = Ledger::open(dir);
    EXPECT_TRUE(reopened.lookup(fingerprint(2)).has_value());
    EXPECT_TRUE(reopened.lookup(fingerprint(1)).has_value());
    EXPECT_EQ(index_generation(index), built);  // not indexed afresh
    EXPECT_EQ(testkit::indexed_snapshot(reopened), replayed(dir));
  }
}

TEST_F(LedgerIndexTest, index_copied_from_another_data_directory_is_not_believed) {
  testkit::Sandbox other;
  {
    Ledger ledger = Ledger::open(other.data);
    fill(ledger, 40);
  }
  {
    Ledger ledger = Ledger::open(dir);
    for (std::uint64_t n = 100; n < 110; ++n) ledger.put(make_record(n));
  }
  // Same content, another file: even an identical log copied over is another file.
  std::filesystem::copy_file(other.data / "ledger.idx", index, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(through_index(dir), replayed(dir));
  EXPECT_FALSE(Ledger::open(dir).lookup(fingerprint(1)).has_value());
  EXPECT_TRUE(Ledger::open(dir).lookup(fingerprint(105)).has_value());
}

TEST_F(LedgerIndexTest, rewrite_moves_the_index_to_the_new_file) {
  Ledger ledger = Ledger::open(dir);
  fill(ledger, 40);
  for (int i = 0; i < 100; ++i) ledger.record_hit(fingerprint(4));
  EXPECT_EQ(file_lines(log).front().substr(0, 16), "{\"t\":\"counters\",");
  EXPECT_TRUE(ledger.indexed());
  EXPECT_EQ(through_index(dir), replayed(dir));
  EXPECT_EQ(ledger.lookup(fingerprint(4))->hits, 100u);
}

// Each command is a connection of its own, and the first connection to a WAL
// reads all of it back: a WAL that only grew made every recall slower (and,
// once past SQLite's own checkpoint size, a checkpoint with its syncs on
// every hit). Many short runs keep it to a few dozen pages.
TEST_F(LedgerIndexTest, write_ahead_log_stays_short_across_many_short_runs) {
  {
    Ledger ledger = Ledger::open(dir);
    fill(ledger, 30);
  }
  std::uintmax_t longest = 0;
  for (int run = 0; run < 200; ++run) {
    Ledger ledger = Ledger::open(dir);
    ASSERT_TRUE(ledger.indexed());
    ledger.record_hit(fingerprint(5));
    longest = std::max(longest, std::filesystem::file_size(dir / "ledger.idx-wal"));
  }
  EXPECT_LE(longest, 48u * (4096 + 24) + 32);
  EXPECT_EQ(through_index(dir), replayed(dir));
  EXPECT_EQ(Ledger::open(dir).lookup(fingerprint(5))->hits, 200u);
}

// Where the index cannot be used at all, one line on standard error says so,
// however many operations follow, and the answers stay right.
TEST_F(LedgerIndexTest, unusable_index_falls_back_with_one_warning_line) {
  {
    Ledger ledger = Ledger::open(dir);
    fill(ledger, 10);
  }
  std::filesystem::remove(index);
  std::filesystem::create_directories(index);
  const std::string expected = replayed(dir);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    Ledger ledger = Ledger::open(dir);
    EXPECT_FALSE(ledger.indexed());
    ledger.record_miss();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(Ledger::open(dir).misses(), 4u);
}

// The index built from a whole log in one pass folds each record's lines
// as a replay does: hits before any put count for nothing, a later put starts
// the record afresh, keys sort bytewise as the index sorts them (short ones,
// shared prefixes, bytes above 0x7f), and the totals follow counters lines.
TEST_F(LedgerIndexTest, index_built_from_a_whole_log_answers_as_a_full_replay) {
  std::vector<std::string> keys = {"a", "ab", "abcdefgh", "abcdefghi", "abcdefgh\xc3\xa9", "abcdefghijklmnop",
                                   "abcdefghijklmnopq", "abcdefghijklmnop0", "\xc3\xa9t\xc3\xa9", "z"};
  for (std::uint64_t n = 0; n < 30; ++n) keys.push_back(fingerprint(n));
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::string text;
    for (int line = 0; line < 400; ++line) {
      const std::string& key = keys[random() % keys.size()];
      const int kind = static_cast<int>(random() % 100);
      if (kind < 40) {
        DecisionRecord record = make_record(random() % 50, random() % 3 ? "support.route" : "lead.score");
        record.fingerprint = key;
        record.hits = random() % 4;
        if (random() % 3 == 0) record.last_hit_at = "2026-0" + std::to_string(1 + random() % 9) + "-01T00:00:00.000Z";
        text += to_line(PutOp{record});
      } else if (kind < 80) {
        text += to_line(HitOp{key, "2026-12-" + std::to_string(10 + line % 20) + "T00:00:00.000Z"});
      } else if (kind < 90) {
        text += to_line(MissOp{});
      } else if (kind < 95) {
        text += to_line(SchemaOp{make_schema("schema." + std::to_string(random() % 4), 1 + random() % 2)});
      } else if (kind < 97) {
        text += to_line(CountersOp{random() % 100, random() % 100});
      } else {
        text += "garbage";
      }
      text += "\n";
    }
    std::filesystem::remove_all(dir);
    write_text(log, text);
    const std::string expected = replayed(dir);
    EXPECT_EQ(through_index(dir), expected);
    std::filesystem::remove(index);
    Ledger ledger = Ledger::open(dir);
    ASSERT_TRUE(ledger.indexed());
    const auto full = Ledger::open(dir).records();
    for (const std::string& key : keys) {
      const auto found = ledger.lookup(key);
      const auto held = full.find(key);
      ASSERT_EQ(found.has_value(), held != full.end()) << key;
      if (found) {
        EXPECT_EQ(to_line(PutOp{*found}), to_line(PutOp{held->second})) << key;
      }
    }
  }
}

// Random puts, hits, misses, schema registrations, rewrites and restarts:
// after every step the answers through the index equal a fresh full replay,
// with the index in its file and with it held in memory (the file blocked).
TEST_F(LedgerIndexTest, random_histories_answer_as_a_full_replay_after_every_step) {
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "index in memory" : "index file");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(in_memory ? index : dir);
    if (in_memory) ::testing::internal::CaptureStderr();  // the one line saying the file is not used
    std::mt19937 random(20261216);
    std::optional<Ledger> ledger(Ledger::open(dir));
    for (int step = 0; step < 300; ++step) {
      const int action = std::uniform_int_distribution<int>(0, 99)(random);
      const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(0, 45)(random);
      if (action < 35) {
        DecisionRecord record = make_record(n, n % 4 ? "support.route" : "lead.score");
        record.hits = n % 5;
        if (n % 7 == 0) record.last_hit_at = "2026-01-01T00:00:00.000Z";
        ledger->put(record);
      } else if (action < 65) {
        ledger->record_hit(fingerprint(n));
      } else if (action < 75) {
        ledger->record_miss();
      } else if (action < 85) {
        ledger->put_schema(make_schema("schema." + std::to_string(n % 6), 1 + static_cast<std::int64_t>(n % 2)));
      } else if (action < 92) {
        ledger.reset();
        ledger.emplace(Ledger::open(dir));  // a new process, in effect
      } else {
        // Another writer appends without the index.
        append_text(log, to_line(HitOp{fingerprint(n), "2026-06-01T00:00:00.000Z"}) + "\n");
      }
      const std::string expected = replayed(dir);
      Ledger fresh = Ledger::open(dir);
      ASSERT_EQ(fresh.indexed(), !in_memory) << "step " << step;
      ASSERT_EQ(testkit::indexed_snapshot(fresh), expected) << "step " << step;
      ledger->sync();
      ASSERT_EQ(testkit::indexed_snapshot(*ledger), expected) << "step " << step;
      ASSERT_EQ(ledger->indexed(), !in_memory) << "step " << step;
    }
    if (in_memory) ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_lines(log).front().substr(0, 16), "{\"t\":\"counters\",");  // rewrites happened
  }
}

}  // namespace
}  // namespace orvex
