// Door: ledger.idx as a failing disk, a sync tool or a restored backup leaves
// it. A valid index of a small ledger is built, then damaged as the input
// says (flipped bits, bytes overwritten, 4 KiB pages zeroed or copied over
// others, the file cut short), and the ledger is used through it: lookups,
// hits, a put, a miss, the figures, and changes until the rule rewrites the log.
// Properties:
// - nothing crashes, whatever the damage (the sanitizers watch the rest);
// - a lookup never gives a record that a full replay of ledger.log does not
//   hold, or holds otherwise (damage the index does not notice may at worst
//   cost a miss: those are counted and printed at exit);
// - after all that, a ledger opened afresh on the directory agrees with a full
//   replay of the log in every record it gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "store/ledger.h"
#include "store/record.h"
#include "util/json.h"

using namespace orvex;
using orvex::fuzz::require;

namespace {

constexpr std::uint64_t kRecords = 40;
constexpr std::size_t kPage = 4096;
constexpr int kMostDamages = 8;

std::string fingerprint(std::uint64_t n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(n));
  return text;
}

DecisionRecord make_record(std::uint64_t n) {
  DecisionRecord record;
  record.fingerprint = fingerprint(n);
  record.model = "default";
  record.schema_id = n % 3 ? "support.route" : "lead.score";
  record.answers = Json{{"queue", {{"choice", "billing"}, {"n", n}}}};
  record.confidence = 0.9;
  record.source = "mock";
  record.created_at = "2026-12-14T10:26:09.123Z";
  return record;
}

// A ledger one change short of its rewrite rule: 41 live entries, 80 lines.
const std::string& pristine_log() {
  static const std::string text = [] {
    std::string log = to_line(SchemaOp{Json{{"id", "support.route"}, {"version", 1}}}) + "\n";
    for (std::uint64_t n = 0; n < kRecords; ++n) log += to_line(PutOp{make_record(n)}) + "\n";
    for (std::uint64_t n = 0; n < 30; ++n) log += to_line(HitOp{fingerprint(n), "2026-12-15T00:00:00.000Z"}) + "\n";
    for (int n = 0; n < 9; ++n) log += to_line(MissOp{}) + "\n";
    return log;
  }();
  return text;
}

// A record as it compares with a replay's: its hits left out (damage the
// index does not notice may change a count; never which decision it is).
std::string identity(DecisionRecord record) {
  record.hits = 0;
  record.last_hit_at.reset();
  return to_line(PutOp{std::move(record)});
}

// What a full replay of the directory's ledger.log holds: a copy replayed
// where a directory stands in the index's way.
std::map<std::string, std::string> full_replay(const std::filesystem::path& dir) {
  fuzz::ScratchDir scratch;
  fuzz::write_file_bytes(scratch.path() / "ledger.log", fuzz::read_file_bytes(dir / "ledger.log"));
  std::filesystem::create_directories(scratch.path() / "ledger.idx");
  Ledger replayed = Ledger::open(scratch.path());
  std::map<std::string, std::string> held;
  for (const auto& [key, record] : replayed.records()) held[key] = identity(record);
  return held;
}

std::uint64_t lookups = 0;
std::uint64_t missed = 0;  // lookups that missed a decision the log holds

void report_at_exit() {
  if (lookups > 0) {
    std::fprintf(stderr, "ledger_index: %llu of %llu lookups missed a decision the log holds\n",
                 static_cast<unsigned long long>(missed), static_cast<unsigned long long>(lookups));
  }
}

// One lookup against a replay: never a decision the log does not hold, nor
// another one; a decision the damage hid is at worst a miss, counted.
void check_lookup(Ledger& ledger, const std::map<std::string, std::string>& replayed, std::uint64_t n) {
  const auto found = ledger.lookup(fingerprint(n));
  const auto held = replayed.find(fingerprint(n));
  ++lookups;
  if (!found) {
    if (held != replayed.end()) ++missed;
    return;
  }
  require(held != replayed.end(), "a lookup gave a decision the log does not hold", fingerprint(n));
  require(identity(*found) == held->second, "a lookup gave another decision than the log holds",
          identity(*found) + "\n" + held->second);
}

std::uint32_t take(std::string_view& input, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes && !input.empty(); ++i) {
    value = value << 8 | static_cast<std::uint8_t>(input.front());
    input.remove_prefix(1);
  }
  return value;
}

// Applies the damages the input describes, each a kind byte and an offset,
// then what the kind needs.
void damage(std::string& index, std::string_view input) {
  for (int round = 0; round < kMostDamages && !input.empty() && !index.empty(); ++round) {
    const std::uint32_t kind = take(input, 1) % 5;
    const std::size_t at = take(input, 3) % index.size();
    const std::size_t pages = (index.size() + kPage - 1) / kPage;
    switch (kind) {
      case 0:  // a flipped bit
        index[at] = static_cast<char>(index[at] ^ (1u << (take(input, 1) % 8)));
        break;
      case 1: {  // a few bytes overwritten
        const std::size_t count = 1 + take(input, 1) % 16;
        for (std::size_t i = 0; i < count && at + i < index.size(); ++i) index[at + i] = static_cast<char>(take(input, 1));
        break;
      }
      case 2: {  // a page zeroed
        const std::size_t page = at / kPage * kPage;
        std::fill(index.begin() + static_cast<std::ptrdiff_t>(page),
                  index.begin() + static_cast<std::ptrdiff_t>(std::min(index.size(), page + kPage)), '\0');
        break;
      }
      case 3: {  // a page copied over another
        const std::size_t from = at / kPage * kPage;
        const std::size_t to = take(input, 1) % pages * kPage;
        const std::string copy = index.substr(from, kPage);
        index.replace(to, std::min(copy.size(), index.size() - to), copy.substr(0, index.size() - to));
        break;
      }
      default:  // cut short
        index.resize(at);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(report_at_exit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ScratchDir dir;
  const std::filesystem::path log = dir.path() / "ledger.log";
  const std::filesystem::path index_file = dir.path() / "ledger.idx";
  fuzz::write_file_bytes(log, pristine_log());
  { Ledger built = Ledger::open(dir.path()); }  // a valid index of this very file
  std::string index = fuzz::read_file_bytes(index_file);
  damage(index, fuzz::bytes_of(data, size));
  fuzz::write_file_bytes(index_file, index);

  const std::map<std::string, std::string> expected = full_replay(dir.path());
  Ledger ledger = Ledger::open(dir.path());
  for (std::uint64_t n = 0; n < kRecords + 3; ++n) check_lookup(ledger, expected, n);
  ledger.record_hit(fingerprint(1));
  ledger.put(make_record(100));
  ledger.record_miss();
  (void)ledger.record_count();
  (void)ledger.schema_tallies();
  for (int n = 0; n < 8 && pristine_log().starts_with(fuzz::read_file_bytes(log).substr(0, 16)); ++n) {
    ledger.record_hit(fingerprint(2));
  }

  const std::map<std::string, std::string> after = full_replay(dir.path());
  Ledger reopened = Ledger::open(dir.path());
  for (const auto& [key, record] : reopened.records()) {
    const auto held = after.find(key);
    require(held != after.end(), "an index gave a record the log does not hold", key);
    require(identity(record) == held->second, "an index gave another record than the log holds", key);
  }
  // After the changes, the same rule as before them.
  for (const std::uint64_t n : {0ull, 1ull, 2ull, 39ull, 100ull}) check_lookup(reopened, after, n);
  return 0;
}
