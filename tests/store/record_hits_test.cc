// Ledger::record_hits, the server's way to count the hits of a batch: the
// same counts and the same lines, in the same order, as record_hit called on
// each fingerprint in turn, whatever the batch holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "store/ledger.h"
#include "store/record.h"

namespace orvex {
namespace {

std::string fingerprint_of(char digit) { return std::string(64, digit); }

DecisionRecord record_of(char digit) {
  DecisionRecord record;
  record.fingerprint = fingerprint_of(digit);
  record.model = "default";
  record.schema_id = "support.route";
  record.schema_version = 1;
  record.answers = Json{{"queue", Json{{"choice", "billing"}}}};
  record.source = "mock";
  record.created_at = "2026-12-14T10:26:09.123Z";
  record.state_preview = "{}";
  return record;
}

// The hit lines of the log, as the fingerprints they name, in order.
std::vector<std::string> hit_fingerprints(const std::filesystem::path& log) {
  std::vector<std::string> named;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto parsed = parse_json(line);
    if (parsed && parsed->value("t", "") == "hit") named.push_back(parsed->value("fpr", ""));
  }
  return named;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() / ("orvex-hits-" + std::to_string(random()));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

TEST(RecordHits, counts_and_lines_match_one_record_hit_per_fingerprint) {
  const std::string a = fingerprint_of('a'), b = fingerprint_of('b'), unknown = fingerprint_of('f');
  const std::vector<std::vector<std::string>> batches = {
      {},
      {a},
      {a, b, a},
      {unknown},
      {unknown, b, unknown, a},
  };
  for (const auto& batch : batches) {
    ScratchDir one_by_one, batched;
    for (const auto* dir : {&one_by_one, &batched}) {
      Ledger ledger = Ledger::open(dir->path);
      ledger.put(record_of('a'));
      ledger.put(record_of('b'));
      if (dir == &one_by_one) {
        for (const std::string& fingerprint : batch) ledger.record_hit(fingerprint);
      } else {
        ledger.record_hits(batch);
      }
    }
    const std::string context = "batch of " + std::to_string(batch.size());
    EXPECT_EQ(hit_fingerprints(batched.path / "ledger.log"), hit_fingerprints(one_by_one.path / "ledger.log"))
        << context;
    // Read back from the file, the counts agree too.
    Ledger expected = Ledger::open(one_by_one.path);
    Ledger got = Ledger::open(batched.path);
    EXPECT_EQ(got.hits(), expected.hits()) << context;
    for (char digit : {'a', 'b'}) {
      EXPECT_EQ(got.lookup(fingerprint_of(digit))->hits, expected.lookup(fingerprint_of(digit))->hits) << context;
    }
    EXPECT_FALSE(got.lookup(unknown)) << context;
  }
}

}  // namespace
}  // namespace orvex
