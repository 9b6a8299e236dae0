// Replay keeps the ledger's text and indexes records by where they lie in it:
// what it holds must stay valid through escapes, later reads, copies and
// files larger than one read.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ledger_fixture.h"

namespace orvex {
namespace {

using testkit::append_text;
using testkit::fingerprint;
using testkit::make_record;
using testkit::make_schema;
using testkit::snapshot;
using testkit::write_text;

class LedgerTextTest : public testkit::LedgerSandboxTest {};

// Writes the fingerprint's first digit as a \u escape, as a hand edit or
// another writer may: the text read back is the same fingerprint.
std::string with_escaped_digit(std::string line, const std::string& value) {
  const std::size_t at = line.find(value);
  return line.replace(at, 1, "\\u00" + std::to_string(value[0] - '0' + 30));
}

TEST_F(LedgerTextTest, escaped_fingerprints_and_hit_times_replay_as_their_text) {
  const std::string fpr = fingerprint(7);  // starts with the digit 0
  std::string content = with_escaped_digit(to_line(PutOp{make_record(7)}), fpr) + "\n";
  content += with_escaped_digit(to_line(HitOp{fpr, "2026-12-20T00:00:00.000Z"}), fpr) + "\n";
  content += to_line(HitOp{fpr, "2026-12-21T00:00:00.000Z"}) + "\n";
  content += R"({"t":"hit","fpr":")" + fpr + R"(","at":"\u0032026-12-22T00:00:00.000Z"})" + "\n";
  content += to_line(PutOp{make_record(8)}) + "\n";
  content += to_line(HitOp{fingerprint(8), ""}) + "\n";  // an empty time is still a time
  write_text(log, content);

  Ledger ledger = Ledger::open(dir);
  EXPECT_EQ(ledger.ops(), 6u);
  EXPECT_EQ(ledger.hits(), 4u);
  const auto record = ledger.lookup(fpr);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->fingerprint, fpr);
  EXPECT_EQ(record->hits, 3u);
  EXPECT_EQ(record->last_hit_at, "2026-12-22T00:00:00.000Z");
  const auto other = ledger.lookup(fingerprint(8));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->last_hit_at, std::optional<std::string>(""));
}

TEST_F(LedgerTextTest, records_read_in_later_catch_ups_stay_whole_in_a_moved_ledger) {
  Ledger reader = Ledger::open(dir);
  Ledger writer = Ledger::open(dir);
  writer.put_schema(make_schema("support.route"));
  for (std::uint64_t round = 0; round < 5; ++round) {
    for (std::uint64_t n = 0; n < 4; ++n) writer.put(make_record(round * 10 + n));
    writer.record_hit(fingerprint(round * 10));
    reader.sync();  // each round's lines are read on their own
  }
  std::optional<Ledger> copy(std::move(reader));
  const std::string expected = snapshot(Ledger::open(dir));
  reader = Ledger::open(sandbox.work);  // a ledger moved from is open again elsewhere
  EXPECT_EQ(snapshot(*copy), expected);
  EXPECT_EQ(copy->lookup(fingerprint(40))->hits, 1u);
}

TEST_F(LedgerTextTest, ledger_larger_than_one_read_replays_every_line) {
  // About 12 MB: several read steps, with lines across their boundaries.
  std::string content;
  const std::string filler(400, 'x');
  constexpr std::uint64_t kRecords = 24'000;
  for (std::uint64_t n = 0; n < kRecords; ++n) {
    DecisionRecord record = make_record(n);
    record.state_preview = filler;
    content += to_line(PutOp{record}) + "\n";
    if (n % 1000 == 0) content += "garbage\n" + to_line(HitOp{fingerprint(n / 2), "2026-12-20T00:00:00.000Z"}) + "\n";
  }
  content += to_line(PutOp{make_record(kRecords)}).substr(0, 100);  // torn last line
  write_text(log, content);

  Ledger ledger = Ledger::open(dir);
  EXPECT_EQ(ledger.record_count(), kRecords);
  EXPECT_EQ(ledger.ops(), kRecords + 24);
  EXPECT_EQ(ledger.hits(), 24u);
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{500}, std::uint64_t{12'345}, kRecords - 1}) {
    const auto record = ledger.lookup(fingerprint(n));
    ASSERT_TRUE(record.has_value()) << n;
    EXPECT_EQ(record->answers, make_record(n).answers);
    EXPECT_EQ(record->hits, n % 500 == 0 && n < kRecords / 2 ? 1u : 0u) << n;
  }
  EXPECT_FALSE(ledger.lookup(fingerprint(kRecords)).has_value());

  // The torn line is completed by an append and read as its own line.
  append_text(log, "\n" + to_line(PutOp{make_record(kRecords + 1)}) + "\n");
  EXPECT_TRUE(ledger.lookup(fingerprint(kRecords + 1)).has_value());
  EXPECT_EQ(ledger.record_count(), kRecords + 1);
}

}  // namespace
}  // namespace orvex
