// The ledger in one process: replay, appends, the rewrite rule, and surviving
// torn lines, failed rewrites and files it cannot read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "file_faults.h"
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

// Every case runs twice: through the index file beside the log, and with
// that file blocked (a directory where it would be), so that the ledger keeps
// its index in memory; both must keep every rule.
enum class Engine { index, in_memory };

class LedgerTest : public testkit::LedgerSandboxTest, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::in_memory) {
      std::filesystem::create_directories(index);
      ::testing::internal::CaptureStderr();  // the one line saying the index is not used
    }
  }
  void TearDown() override {
    if (GetParam() == Engine::in_memory) ::testing::internal::GetCapturedStderr();
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, LedgerTest, ::testing::Values(Engine::index, Engine::in_memory),
                         [](const auto& info) { return info.param == Engine::index ? "index" : "in_memory"; });

TEST_P(LedgerTest, empty_directory_opens_empty_and_first_miss_creates_the_file) {
  Ledger ledger = testkit::open_test_ledger(dir);
  EXPECT_TRUE(ledger.records().empty());
  EXPECT_TRUE(ledger.schemas().empty());
  EXPECT_EQ(ledger.hits() + ledger.misses() + ledger.ops(), 0u);
  EXPECT_FALSE(ledger.lookup(fingerprint(1)).has_value());
  EXPECT_FALSE(std::filesystem::exists(GetParam() == Engine::index ? dir : log));  // (the blocked engine's directory exists)

  ledger.record_miss();
  EXPECT_EQ(file_text(log), "{\"t\":\"miss\"}\n");
  EXPECT_EQ(ledger.misses(), 1u);
  EXPECT_EQ(ledger.ops(), 1u);
}

TEST_P(LedgerTest, replay_skips_garbage_and_a_torn_last_line) {
  const std::string put1 = to_line(PutOp{make_record(1)});
  const std::string put1_again = to_line(PutOp{[] {
    DecisionRecord r = make_record(1);
    r.source = "later";
    return r;
  }()});
  write_text(log, to_line(MissOp{}) + "\n" +                                      //
                      put1 + "\n" +                                               //
                      "not json at all\n" +                                       //
                      "\n" +                                                      //
                      to_line(HitOp{fingerprint(1), "2026-12-15T00:00:00.000Z"}) + "\r\n" +  //
                      to_line(HitOp{fingerprint(9), "2026-12-15T00:00:01.000Z"}) + "\n" +    //
                      to_line(SchemaOp{make_schema("support.route")}) + "\n" +    //
                      put1_again + "\n" +                                         //
                      to_line(HitOp{fingerprint(1), "2026-12-16T00:00:00.000Z"}) + "\n" +    //
                      put1.substr(0, put1.size() / 2));

  Ledger ledger = testkit::open_test_ledger(dir);
  EXPECT_EQ(ledger.ops(), 7u);  // the garbage, the blank line and the torn end do not count
  EXPECT_EQ(ledger.misses(), 1u);
  EXPECT_EQ(ledger.hits(), 3u);  // a hit on an unknown fingerprint still counts in total
  ASSERT_EQ(ledger.records().size(), 1u);
  const auto record = ledger.lookup(fingerprint(1));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->source, "later");  // the later put replaced the record, its hits included
  EXPECT_EQ(record->hits, 1u);
  EXPECT_EQ(record->last_hit_at, "2026-12-16T00:00:00.000Z");
  EXPECT_FALSE(ledger.lookup(fingerprint(9)).has_value());
  EXPECT_EQ(ledger.schemas().count("support.route@1"), 1u);
}

TEST_P(LedgerTest, counters_line_sets_the_totals_and_later_lines_add_to_them) {
  write_text(log, "{\"t\":\"hit\",\"fpr\":\"x\",\"at\":\"a\"}\n{\"t\":\"miss\"}\n{\"t\":\"miss\"}\n"
                  "{\"t\":\"counters\",\"hits\":12,\"misses\":3}\n"
                  "{\"t\":\"miss\"}\n{\"t\":\"hit\",\"fpr\":\"x\",\"at\":\"a\"}\n");
  Ledger ledger = testkit::open_test_ledger(dir);
  EXPECT_EQ(ledger.hits(), 13u);
  EXPECT_EQ(ledger.misses(), 4u);
  EXPECT_EQ(ledger.ops(), 6u);
}

TEST_P(LedgerTest, changes_are_applied_and_appended_one_line_each) {
  Ledger ledger = testkit::open_test_ledger(dir);
  ledger.put_schema(make_schema("support.route", 2));
  ledger.put_schema(Json{{"id", 5}, {"version", "x"}});  // keyed by the unvalidated-document rule
  ledger.put(make_record(1));
  ledger.record_hit(fingerprint(1));
  ledger.record_hit(fingerprint(2));  // not held: nothing counted, nothing written
  ledger.record_miss();

  const auto lines = file_lines(log);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], to_line(SchemaOp{make_schema("support.route", 2)}));
  EXPECT_EQ(lines[2], to_line(PutOp{make_record(1)}));
  EXPECT_TRUE(lines[3].starts_with("{\"t\":\"hit\",\"fpr\":\"" + fingerprint(1) + "\",\"at\":\"")) << lines[3];
  EXPECT_EQ(lines[4], "{\"t\":\"miss\"}");

  EXPECT_EQ(ledger.schemas().count("support.route@2"), 1u);
  EXPECT_EQ(ledger.schemas().count("@1"), 1u);
  EXPECT_EQ(ledger.hits(), 1u);
  EXPECT_EQ(ledger.misses(), 1u);
  EXPECT_EQ(ledger.ops(), 5u);
  const auto record = ledger.lookup(fingerprint(1));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->hits, 1u);
  ASSERT_TRUE(record->last_hit_at.has_value());
  EXPECT_EQ(lines[3], to_line(HitOp{fingerprint(1), *record->last_hit_at}));

  EXPECT_EQ(snapshot(testkit::open_test_ledger(dir)), snapshot(ledger));
}

// A batch of hits is one change: every fingerprint a record has counts (as
// often as it is named), the others count nowhere, and the lines go out in
// the batch's order.
TEST_P(LedgerTest, batch_of_hits_counts_each_known_fingerprint_and_skips_the_rest) {
  struct Batch {
    const char* name;
    std::vector<std::uint64_t> named;  // records 1 and 2 exist, 8 and 9 do not
    std::vector<std::uint64_t> hit;    // the hit lines written, in order
  };
  const std::vector<Batch> batches = {
      {"all known", {1, 2}, {1, 2}},
      {"unknown first", {9, 2, 1}, {2, 1}},
      {"unknown between and named twice", {1, 8, 1, 2}, {1, 1, 2}},
      {"none known", {8, 9}, {}},
  };
  for (const Batch& batch : batches) {
    SCOPED_TRACE(batch.name);
    std::filesystem::remove_all(log);
    std::filesystem::remove_all(dir / "ledger.idx");
    if (GetParam() == Engine::in_memory) std::filesystem::create_directories(index);
    Ledger ledger = testkit::open_test_ledger(dir);
    ledger.put(make_record(1));
    ledger.put(make_record(2));
    std::vector<std::string> fingerprints;
    for (const std::uint64_t n : batch.named) fingerprints.push_back(fingerprint(n));
    ledger.record_hits(fingerprints);

    const auto lines = file_lines(log);
    ASSERT_EQ(lines.size(), 2 + batch.hit.size());
    for (std::size_t at = 0; at < batch.hit.size(); ++at) {
      EXPECT_TRUE(lines[2 + at].starts_with("{\"t\":\"hit\",\"fpr\":\"" + fingerprint(batch.hit[at]) + "\""))
          << lines[2 + at];
    }
    EXPECT_EQ(ledger.hits(), batch.hit.size());
    for (const std::uint64_t n : {1, 2}) {
      EXPECT_EQ(ledger.lookup(fingerprint(n))->hits,
                static_cast<std::uint64_t>(std::count(batch.hit.begin(), batch.hit.end(), n)))
          << n;
    }
    EXPECT_EQ(testkit::indexed_snapshot(ledger), testkit::full_replay_snapshot(dir));
  }
}

TEST_P(LedgerTest, replayed_documents_are_keyed_like_unvalidated_documents) {
  const std::vector<std::string> documents = {
      R"({"id":"a","version":2})",          R"({"id":5,"version":"x"})",
      R"({"id":"a","version":2.0})",        R"({"id":"a","version":9223372036854775808})",
      R"({"id":"a","version":-2})",         R"({"version":3,"id":"b","id":"c"})",
      R"({"id":"d","version":1,"version":7})", R"([1,2])",
      R"("text")",                           R"({"id":"café"})",
  };
  std::string content;
  std::set<std::string> expected;
  for (const auto& document : documents) {
    content += R"({"t":"schema","s":)" + document + "}\n";
    expected.insert(schema_key_of(parse_json(document).value()));
  }
  write_text(log, content);
  Ledger ledger = testkit::open_test_ledger(dir);
  std::set<std::string> keys;
  for (const auto& [key, document] : ledger.schemas()) {
    keys.insert(key);
    EXPECT_EQ(key, schema_key_of(document));
  }
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(ledger.schema_count(), expected.size());
}

TEST_P(LedgerTest, replayed_records_keep_their_hits_through_a_rewrite) {
  std::string content;
  for (std::uint64_t n = 0; n < 40; ++n) content += to_line(PutOp{make_record(n)}) + "\n";
  for (std::uint64_t n = 0; n < 40; n += 4) {
    content += to_line(HitOp{fingerprint(n), "2026-12-20T00:00:00.000Z"}) + "\n";
    content += to_line(HitOp{fingerprint(n), "2026-12-21T00:00:00.000Z"}) + "\n";
  }
  write_text(log, content);
  {
    Ledger ledger = testkit::open_test_ledger(dir);
    EXPECT_EQ(ledger.record_count(), 40u);
    // Enough changes to other records to rewrite the file; the replayed ones are untouched.
    for (std::uint64_t n = 0; n < 30; ++n) ledger.put(make_record(100 + n % 2));
    EXPECT_EQ(file_lines(log).front().substr(0, 16), "{\"t\":\"counters\",");
  }
  Ledger reopened = testkit::open_test_ledger(dir);
  EXPECT_EQ(reopened.hits(), 20u);
  const auto hit = reopened.lookup(fingerprint(8));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->hits, 2u);
  EXPECT_EQ(hit->last_hit_at, "2026-12-21T00:00:00.000Z");
  EXPECT_EQ(reopened.lookup(fingerprint(9))->hits, 0u);
  EXPECT_EQ(reopened.records().size(), 42u);
  EXPECT_EQ(reopened.records().at(fingerprint(4)).hits, 2u);
}

TEST_P(LedgerTest, hit_on_unknown_fingerprint_leaves_no_file_behind) {
  Ledger ledger = testkit::open_test_ledger(dir);
  ledger.record_hit(fingerprint(3));
  EXPECT_FALSE(std::filesystem::exists(GetParam() == Engine::index ? dir : log));  // (the blocked engine's directory exists)
  EXPECT_EQ(ledger.hits(), 0u);
}

TEST_P(LedgerTest, fewer_than_32_live_entries_are_never_rewritten) {
  Ledger ledger = testkit::open_test_ledger(dir);
  for (int round = 0; round < 1000 / 31 + 2; ++round) {
    for (std::uint64_t n = 0; n < 31; ++n) ledger.put(make_record(n));
  }
  EXPECT_EQ(ledger.ops(), (1000 / 31 + 2) * 31u);
  EXPECT_EQ(file_lines(log).size(), ledger.ops());
  EXPECT_FALSE(std::filesystem::exists(dir / "ledger.log.tmp"));
}

TEST_P(LedgerTest, rewrite_happens_once_ops_exceed_twice_32_live_entries) {
  Ledger ledger = testkit::open_test_ledger(dir);
  for (std::uint64_t n = 0; n < 32; ++n) ledger.put(make_record(n));
  for (std::uint64_t n = 0; n < 32; ++n) ledger.put(make_record(n));
  EXPECT_EQ(ledger.ops(), 64u);
  EXPECT_EQ(file_lines(log).size(), 64u);

  ledger.put(make_record(0));  // ops 65 > 2 × 32
  const auto lines = file_lines(log);
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0], "{\"t\":\"counters\",\"hits\":0,\"misses\":0}");
  EXPECT_EQ(ledger.ops(), 33u);
  EXPECT_FALSE(std::filesystem::exists(dir / "ledger.log.tmp"));
}

TEST_P(LedgerTest, rewrite_keeps_records_documents_and_totals) {
  Ledger ledger = testkit::open_test_ledger(dir);
  for (int i = 0; i < 100; ++i) {
    ledger.record_miss();
    ledger.put_schema(make_schema("support.route"));
  }
  ledger.put_schema(make_schema("support.route", 2));
  ledger.put_schema(make_schema("billing.tag"));
  for (std::uint64_t n = 0; n < 40; ++n) ledger.put(make_record(n, n % 2 ? "support.route" : "billing.tag"));
  for (std::uint64_t n = 0; n < 40; n += 3) ledger.record_hit(fingerprint(n));
  DecisionRecord published = make_record(7);
  published.publisher = "acme";
  published.state_preview.reset();
  ledger.put(published);
  // Enough appends to pass the rule at least once more.
  for (int i = 0; i < 90; ++i) ledger.record_hit(fingerprint(5));

  EXPECT_LE(file_lines(log).size(), 2 * (ledger.records().size() + ledger.schemas().size()));
  EXPECT_EQ(file_lines(log).front().substr(0, 16), "{\"t\":\"counters\",");
  const std::string before = snapshot(ledger);
  EXPECT_EQ(snapshot(testkit::open_test_ledger(dir)), before);
  EXPECT_EQ(ledger.hits(), 14u + 90u);
  EXPECT_EQ(ledger.misses(), 100u);
  EXPECT_EQ(ledger.schemas().size(), 3u);
  EXPECT_EQ(ledger.lookup(fingerprint(5))->hits, 90u);
  EXPECT_EQ(ledger.lookup(fingerprint(7))->publisher, "acme");
}

TEST_P(LedgerTest, same_schema_registered_100_times_keeps_one_line_after_rewrite) {
  Ledger ledger = testkit::open_test_ledger(dir);
  for (std::uint64_t n = 0; n < 31; ++n) ledger.put(make_record(n));
  for (int i = 0; i < 100; ++i) ledger.put_schema(make_schema("support.route"));
  // 32 live entries: rewrites fired on the 34th, 66th and 98th copy, each
  // folding the copies into one line; two more copies followed the last.
  const auto lines = file_lines(log);
  std::size_t schema_lines = 0;
  for (const auto& line : lines) schema_lines += line.starts_with("{\"t\":\"schema\"");
  EXPECT_EQ(schema_lines, 3u);
  EXPECT_EQ(lines.size(), 35u);
  EXPECT_EQ(ledger.ops(), 35u);
  EXPECT_EQ(snapshot(testkit::open_test_ledger(dir)), snapshot(ledger));
  EXPECT_EQ(ledger.schemas().size(), 1u);
}

TEST_P(LedgerTest, rewrite_keeps_the_owner_permissions) {
  Ledger ledger = testkit::open_test_ledger(dir);
  ledger.record_miss();
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  for (std::uint64_t n = 0; n < 70; ++n) ledger.put(make_record(n % 32));
  EXPECT_EQ(file_lines(log).front().substr(0, 16), "{\"t\":\"counters\",");
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A crash in the middle of an append leaves a line without its line feed.
TEST_P(LedgerTest, append_after_a_torn_line_starts_on_a_new_line) {
  const std::string put1 = to_line(PutOp{make_record(1)});
  write_text(log, put1 + "\n" + put1.substr(0, 40));
  Ledger ledger = testkit::open_test_ledger(dir);
  EXPECT_EQ(ledger.ops(), 1u);
  ledger.put(make_record(2));
  EXPECT_EQ(file_text(log), put1 + "\n" + put1.substr(0, 40) + "\n" + to_line(PutOp{make_record(2)}) + "\n");

  Ledger reopened = testkit::open_test_ledger(dir);
  EXPECT_EQ(reopened.records().size(), 2u);
  EXPECT_EQ(reopened.ops(), 2u);
  EXPECT_EQ(snapshot(reopened), snapshot(ledger));
  // The appended line was indexed where it lies: reading it back found no
  // lie, so the log was indexed once, at open.
  EXPECT_EQ(ledger.index_builds(), 1u);
}

// A hand-edited file whose last line lacks its line feed: the line counts
// once, and the next append neither glues onto it nor counts it again.
TEST_P(LedgerTest, valid_last_line_without_line_feed_counts_once) {
  write_text(log, "{\"t\":\"miss\"}");
  Ledger ledger = testkit::open_test_ledger(dir);
  EXPECT_EQ(ledger.misses(), 1u);
  ledger.record_miss();
  EXPECT_EQ(file_text(log), "{\"t\":\"miss\"}\n{\"t\":\"miss\"}\n");
  EXPECT_EQ(ledger.misses(), 2u);
  ledger.sync();
  EXPECT_EQ(ledger.misses(), 2u);
  EXPECT_EQ(testkit::open_test_ledger(dir).misses(), 2u);
}

// When the rewrite file cannot be written the old ledger stays whole, and the
// rule is tested again on the next append.
TEST_P(LedgerTest, failed_rewrite_leaves_the_ledger_untouched_and_retries) {
  Ledger ledger = testkit::open_test_ledger(dir);
  std::filesystem::create_directories(dir / "ledger.log.tmp" / "blocked");
  for (std::uint64_t n = 0; n < 70; ++n) ledger.put(make_record(n % 32));
  EXPECT_EQ(ledger.ops(), 70u);
  EXPECT_EQ(file_lines(log).size(), 70u);
  EXPECT_EQ(snapshot(testkit::open_test_ledger(dir)), snapshot(ledger));

  std::filesystem::remove_all(dir / "ledger.log.tmp");
  ledger.record_miss();
  EXPECT_EQ(ledger.ops(), 33u);
  EXPECT_EQ(file_lines(log).size(), 33u);
  EXPECT_EQ(snapshot(testkit::open_test_ledger(dir)), snapshot(ledger));
}

// A rewrite file left behind by a crash is neither read nor in the way.
TEST_P(LedgerTest, stale_rewrite_file_is_ignored_and_replaced) {
  write_text(dir / "ledger.log.tmp", "{\"t\":\"counters\",\"hits\":999,\"misses\":999}\n{\"t\":\"put\"");
  Ledger ledger = testkit::open_test_ledger(dir);
  EXPECT_EQ(ledger.hits(), 0u);
  for (std::uint64_t n = 0; n < 65; ++n) ledger.put(make_record(n % 32));
  EXPECT_EQ(file_lines(log).size(), 33u);
  EXPECT_FALSE(std::filesystem::exists(dir / "ledger.log.tmp"));
  EXPECT_EQ(snapshot(testkit::open_test_ledger(dir)), snapshot(ledger));
}

// A ledger that exists but cannot be read opens empty, and is never replaced
// by a rewrite from what this process could see.
TEST_P(LedgerTest, unreadable_ledger_is_left_untouched) {
  std::string content;
  for (std::uint64_t n = 0; n < 40; ++n) content += to_line(PutOp{make_record(n)}) + "\n";
  write_text(log, content);
  ASSERT_EQ(::chmod(log.c_str(), 0), 0);
  // Permissions do not stop root: there the open fails the way they make it fail.
  testkit::FileFaults faults;
  if (::geteuid() == 0) faults.add({testkit::FileFaults::Call::open, "ledger.log", EACCES});

  Ledger ledger = testkit::open_test_ledger(dir);
  EXPECT_TRUE(ledger.records().empty());
  for (std::uint64_t n = 100; n < 200; ++n) ledger.put(make_record(n));
  EXPECT_EQ(ledger.records().size(), 100u);  // the index still holds every change

  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  EXPECT_EQ(file_text(log), content);
  EXPECT_FALSE(std::filesystem::exists(dir / "ledger.log.tmp"));
}

TEST_P(LedgerTest, ledger_path_that_is_a_directory_is_left_untouched) {
  std::filesystem::create_directories(log / "keep");
  Ledger ledger = testkit::open_test_ledger(dir);
  EXPECT_TRUE(ledger.records().empty());
  for (std::uint64_t n = 0; n < 100; ++n) ledger.put(make_record(n));
  ledger.record_miss();
  EXPECT_EQ(ledger.records().size(), 100u);
  EXPECT_EQ(ledger.ops(), 101u);
  EXPECT_TRUE(std::filesystem::is_directory(log / "keep"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ledger.log.tmp"));
}

TEST_P(LedgerTest, unwritable_directory_keeps_changes_in_memory) {
  write_text(sandbox.root / "plain-file", "x");
  Ledger ledger = testkit::open_test_ledger(sandbox.root / "plain-file" / "data");
  ledger.put(make_record(1));
  ledger.record_miss();
  EXPECT_TRUE(ledger.lookup(fingerprint(1)).has_value());
  EXPECT_EQ(ledger.misses(), 1u);
  EXPECT_EQ(ledger.ops(), 2u);
}

}  // namespace
}  // namespace orvex
