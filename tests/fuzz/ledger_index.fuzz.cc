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
// At exit it reports, per kind of damage and the part of the file it struck
// (which table's page, the file header, a free page, a page whose newer copy
// lies in the WAL), how many damaged files were noticed, how many were not,
// and how many of those cost a miss: damage that goes unnoticed is a question
// for the checks at open, and the report says where to look. With
// ORVEX_FUZZ_MISSES=<dir> each input whose damage cost a miss is saved there;
// with ORVEX_FUZZ_REPORT=<dir> the report is kept there as it grows.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// What became of the damaged files of one kind of damage.
struct Outcomes {
  std::uint64_t files = 0;
  std::uint64_t set_aside = 0;   // the index said it was damaged: set aside, rebuilt
  std::uint64_t fell_back = 0;   // the ledger gave up on the index and replayed the log
  std::uint64_t rebuilt = 0;     // it no longer matched the log (the coverage row changed), so it was rebuilt
  std::uint64_t unnoticed = 0;   // used as it was
  std::uint64_t with_misses = 0;  // at least one lookup missed a decision the log holds...
  std::uint64_t noticed_late = 0;  // ...before a later one noticed the damage (counted above as noticed)
  std::uint64_t missed = 0;       // lookups missed by those, before the changes
  std::uint64_t missed_after = 0;  // lookups missed after the changes, on a ledger opened afresh
};
std::uint64_t inputs = 0;
std::uint64_t undamaged = 0;  // inputs that left the file as it was
std::map<std::string, Outcomes> outcomes;  // by kind of damage, where it struck

std::string describe_layout();

void write_report(std::FILE* out) {
  if (lookups > 0) {
    std::fprintf(out, "ledger_index: %llu of %llu lookups missed a decision the log holds\n",
                 static_cast<unsigned long long>(missed), static_cast<unsigned long long>(lookups));
  }
  if (inputs == 0) return;
  const auto u = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
  std::fprintf(out, "ledger_index: %llu inputs, %llu left the index as it was\n", u(inputs), u(undamaged));
  std::fprintf(out, "ledger_index: the index damaged: %s\n", describe_layout().c_str());
  // One line per kind, in a form that adds up across the logs of several jobs.
  for (const auto& [kind, o] : outcomes) {
    std::fprintf(out,
                 "ledger_index: damage | %s | files %llu | set aside %llu | fell back %llu | rebuilt %llu |"
                 " unnoticed %llu | with misses %llu | noticed after misses %llu | lookups missed %llu |"
                 " after changes %llu\n",
                 kind.c_str(), u(o.files), u(o.set_aside), u(o.fell_back), u(o.rebuilt), u(o.unnoticed),
                 u(o.with_misses), u(o.noticed_late), u(o.missed), u(o.missed_after));
  }
}

void report_at_exit() { write_report(stderr); }

// With ORVEX_FUZZ_REPORT=<dir>, the report is also kept in <dir>/report.<pid>,
// written afresh every 64 inputs: a process that stops at a finding (or is
// stopped) leaves its figures up to then, which the report at exit does not.
void keep_report() {
  const char* dir = std::getenv("ORVEX_FUZZ_REPORT");
  if (dir == nullptr || *dir == '\0' || inputs % 64 != 0) return;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  const std::string name = std::string(dir) + "/report." + std::to_string(::getpid());
  std::FILE* out = std::fopen((name + ".new").c_str(), "w");
  if (out == nullptr) return;
  write_report(out);
  if (std::fclose(out) == 0) std::filesystem::rename(name + ".new", name, ignored);
}

// What each page of a freshly built index holds: the b-tree it belongs to
// and its place in it, as SQLite's own page statistics tell. Pages that the
// WAL holds a newer copy of are marked: damage to the file's copy does not
// show while that WAL is there.
struct PageMap {
  std::size_t file_size = 0;
  std::vector<std::string> role;  // by page number - 1
  std::set<std::uint32_t> in_wal;

  // What the byte at `offset` belongs to.
  std::string of(std::size_t offset) const { return named(offset / kPage, offset < 100 ? "file header" : ""); }
  // What the whole page at `offset` is (page 1 holds the file header too).
  std::string page_at(std::size_t offset) const {
    return named(offset / kPage, offset < kPage ? "page 1 (file header, sqlite_schema)" : "");
  }

 private:
  std::string named(std::size_t page, std::string name) const {
    if (name.empty()) name = page < role.size() && !role[page].empty() ? role[page] : "free page";
    if (in_wal.contains(static_cast<std::uint32_t>(page + 1))) name += " (newer in WAL)";
    return name;
  }
};

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// The pages whose frames in the WAL belong to its current run (their salt is
// the header's; frames of an earlier run are ignored by SQLite).
std::set<std::uint32_t> pages_in_wal(std::string_view wal) {
  constexpr std::size_t kWalHeader = 32, kFrameHeader = 24;
  std::set<std::uint32_t> pages;
  if (wal.size() < kWalHeader) return pages;
  const std::size_t page_size = big_endian(wal, 8);
  if (page_size == 0) return pages;
  for (std::size_t at = kWalHeader; at + kFrameHeader + page_size <= wal.size(); at += kFrameHeader + page_size) {
    if (wal.substr(at + 8, 8) != wal.substr(16, 8)) break;
    pages.insert(big_endian(wal, at));
  }
  return pages;
}

PageMap map_pages(const std::string& index, const std::string& wal) {
  PageMap map;
  map.file_size = index.size();
  map.role.resize((index.size() + kPage - 1) / kPage);
  map.in_wal = pages_in_wal(wal);
  fuzz::ScratchDir copy;  // read from a copy: opening may write the WAL index
  fuzz::write_file_bytes(copy.path() / "ledger.idx", index);
  if (!wal.empty()) fuzz::write_file_bytes(copy.path() / "ledger.idx-wal", wal);
  sqlite3* db = nullptr;
  if (sqlite3_open((copy.path() / "ledger.idx").c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* pages = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, pageno, pagetype FROM dbstat", -1, &pages, nullptr) == SQLITE_OK) {
      while (sqlite3_step(pages) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(pages, 0));
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(pages, 2));
        const auto page = static_cast<std::size_t>(sqlite3_column_int64(pages, 1));
        if (page >= 1 && page <= map.role.size()) {
          map.role[page - 1] = std::string(name ? name : "?") + " " + (type ? type : "?");
        }
      }
    }
    sqlite3_finalize(pages);
  }
  sqlite3_close(db);
  return map;
}

// The map of the index this input starts from: the build is the same on
// every input, so it is made once (and again should the file's size differ).
PageMap built;

std::string describe_layout() {
  std::map<std::string, int> kinds;
  for (const std::string& role : built.role) ++kinds[role.empty() ? "free" : role];
  std::string text = std::to_string(built.role.size()) + " pages in ledger.idx (";
  for (const auto& [role, count] : kinds) text += std::to_string(count) + " " + role + ", ";
  return text + std::to_string(built.in_wal.size()) + " of them newer in ledger.idx-wal)";
}

const PageMap& page_map(const std::string& index, const std::string& wal) {
  if (built.role.empty() || built.file_size != index.size()) built = map_pages(index, wal);
  return built;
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

// A command leaves its last few commits in ledger.idx-wal (the WAL is emptied
// only once it holds 32 pages), and SQLite reads a page from there when it
// holds one: a build this small leaves every page of the index in the WAL and
// ledger.idx a stale first page, so damage to ledger.idx alone would never be
// read. The WAL is copied into the file first, as a long-lived connection's
// close or a larger command's leaves it, so the damage strikes the pages the
// ledger reads.
void move_wal_into_file(const std::filesystem::path& index_file) {
  sqlite3* db = nullptr;
  const bool moved = sqlite3_open(index_file.c_str(), &db) == SQLITE_OK &&
                     sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  require(moved, "copying the WAL into a fresh index", index_file.string());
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
// then what the kind needs. Gives what it did, in words, one damage a line:
// the kind, where it struck (see PageMap) and the byte offset.
std::string damage(std::string& index, std::string_view input, const PageMap& map) {
  std::vector<std::string> done;
  const auto note = [&](std::string what, std::size_t at) {
    done.push_back(std::move(what) + " @" + std::to_string(at) + " (page " + std::to_string(at / kPage + 1) + ")");
  };
  for (int round = 0; round < kMostDamages && !input.empty() && !index.empty(); ++round) {
    const std::uint32_t kind = take(input, 1) % 5;
    const std::size_t at = take(input, 3) % index.size();
    const std::size_t pages = (index.size() + kPage - 1) / kPage;
    switch (kind) {
      case 0:  // a flipped bit
        index[at] = static_cast<char>(index[at] ^ (1u << (take(input, 1) % 8)));
        note("bit flipped in " + map.of(at), at);
        break;
      case 1: {  // a few bytes overwritten
        const std::size_t count = 1 + take(input, 1) % 16;
        for (std::size_t i = 0; i < count && at + i < index.size(); ++i) index[at + i] = static_cast<char>(take(input, 1));
        note("bytes overwritten in " + map.of(at), at);
        break;
      }
      case 2: {  // a page zeroed
        const std::size_t page = at / kPage * kPage;
        std::fill(index.begin() + static_cast<std::ptrdiff_t>(page),
                  index.begin() + static_cast<std::ptrdiff_t>(std::min(index.size(), page + kPage)), '\0');
        note("page zeroed: " + map.page_at(page), page);
        break;
      }
      case 3: {  // a page copied over another
        const std::size_t from = at / kPage * kPage;
        const std::size_t to = take(input, 1) % pages * kPage;
        const std::string copy = index.substr(from, kPage);
        index.replace(to, std::min(copy.size(), index.size() - to), copy.substr(0, index.size() - to));
        note(from == to ? "page copied over itself" : "page copied: " + map.page_at(from) + " over " + map.page_at(to), to);
        break;
      }
      default:  // cut short
        index.resize(at);
        note("cut short in " + map.of(at), at);
        break;
    }
  }
  // One damage is filed under its own words; several under how many there were
  // (their words are in the saved inputs' notes).
  std::string kind = done.size() == 1 ? done.front().substr(0, done.front().find(" @")) : std::to_string(done.size()) + " damages";
  std::string all;
  for (const std::string& line : done) all += line + "\n";
  return kind + "\n" + all;
}

// Keeps an input whose damage cost a miss, with a note of what it did.
void save_miss(std::string_view input, const std::string& words, std::uint64_t misses) {
  const char* dir = std::getenv("ORVEX_FUZZ_MISSES");
  if (dir == nullptr || *dir == '\0') return;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  const std::string name = std::string(dir) + "/miss-" + std::to_string(std::hash<std::string_view>()(input));
  fuzz::write_file_bytes(name, input);
  fuzz::write_file_bytes(name + ".txt", std::to_string(misses) + " lookups missed\n" + words);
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
  move_wal_into_file(index_file);
  std::string index = fuzz::read_file_bytes(index_file);
  const std::string pristine = index;
  const std::string words =
      damage(index, fuzz::bytes_of(data, size), page_map(pristine, fuzz::read_file_bytes(dir.path() / "ledger.idx-wal")));
  fuzz::write_file_bytes(index_file, index);
  ++inputs;

  const std::map<std::string, std::string> expected = full_replay(dir.path());
  Ledger ledger = Ledger::open(dir.path());
  const std::uint64_t missed_before = missed;
  for (std::uint64_t n = 0; n < kRecords + 3; ++n) check_lookup(ledger, expected, n);
  // What the damage came to, before the changes below can set the index aside.
  Outcomes* tally = nullptr;
  if (index == pristine) {
    ++undamaged;
  } else {
    tally = &outcomes[words.substr(0, words.find('\n'))];
    ++tally->files;
    bool noticed = true;
    if (std::filesystem::exists(dir.path() / "ledger.idx.damaged")) ++tally->set_aside;
    else if (!ledger.indexed()) ++tally->fell_back;
    else if (ledger.index_builds() > 0) ++tally->rebuilt;
    else noticed = false, ++tally->unnoticed;
    if (missed > missed_before) {
      ++tally->with_misses;
      if (noticed) ++tally->noticed_late;
      tally->missed += missed - missed_before;
      save_miss(fuzz::bytes_of(data, size), words.substr(words.find('\n') + 1), missed - missed_before);
    }
  }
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
  const std::uint64_t missed_reopened = missed;
  for (const std::uint64_t n : {0ull, 1ull, 2ull, 39ull, 100ull}) check_lookup(reopened, after, n);
  if (tally != nullptr) tally->missed_after += missed - missed_reopened;
  keep_report();
  return 0;
}
