// Door: a whole ledger file, as crashes, other processes and hand edits leave it.
// Properties:
// - opening it gives exactly the records, documents and totals that replaying
//   its lines one by one with from_line gives (the ledger's rules, written
//   out plainly here);
// - after enough changes to make the ledger rewrite itself, reopening gives
//   the same records, documents and totals as the ledger held in memory.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.h"
#include "schema/schema.h"
#include "store/ledger.h"
#include "store/record.h"
#include "util/json.h"

using namespace orvex;
using orvex::fuzz::require;

namespace {

// What a ledger holds, in a form that compares: records as their put lines,
// documents as their compact text, both keyed.
struct Contents {
  std::map<std::string, std::string> records;
  std::map<std::string, std::string> schemas;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  bool operator==(const Contents&) const = default;
};

std::string describe(const Contents& c) {
  std::string text = "hits " + std::to_string(c.hits) + " misses " + std::to_string(c.misses) + "\n";
  for (const auto& [key, line] : c.records) text += key + " -> " + line + "\n";
  for (const auto& [key, document] : c.schemas) text += key + " => " + document + "\n";
  return text;
}

// Replays the text line by line as the ledger's format says.
Contents replay_plainly(std::string_view text) {
  std::map<std::string, DecisionRecord> records;
  Contents contents;
  for (std::string_view piece : fuzz::split(text, '\n')) {
    if (piece.empty()) continue;
    auto op = from_line(piece);
    if (!op) continue;
    if (auto* put = std::get_if<PutOp>(&*op)) {
      std::string key = put->r.fingerprint;
      records.insert_or_assign(std::move(key), std::move(put->r));
    } else if (auto* schema = std::get_if<SchemaOp>(&*op)) {
      contents.schemas[schema_key_of(schema->s)] = compact(schema->s);
    } else if (auto* hit = std::get_if<HitOp>(&*op)) {
      ++contents.hits;
      if (auto it = records.find(hit->fpr); it != records.end()) {
        ++it->second.hits;
        it->second.last_hit_at = hit->at;
      }
    } else if (std::holds_alternative<MissOp>(*op)) {
      ++contents.misses;
    } else if (auto* counters = std::get_if<CountersOp>(&*op)) {
      contents.hits = counters->hits;
      contents.misses = counters->misses;
    } else if (auto* forget = std::get_if<ForgetOp>(&*op)) {
      records.erase(forget->fpr);
    }
  }
  for (const auto& [key, record] : records) contents.records[key] = put_line(record);
  return contents;
}

Contents contents_of(Ledger& ledger) {
  Contents contents;
  for (const auto& [key, record] : ledger.records()) contents.records[key] = put_line(record);
  for (const auto& [key, document] : ledger.schemas()) contents.schemas[key] = compact(document);
  contents.hits = ledger.hits();
  contents.misses = ledger.misses();
  return contents;
}

// The fuzzer's text, then 32 schema lines (the rewrite floor) and enough miss
// lines that the next append makes the ledger rewrite itself.
std::string with_rewrite_due(std::string_view text) {
  std::string file(text);
  file += '\n';
  for (int i = 0; i < 32; ++i) {
    file += to_line(SchemaOp{Json{{"id", "fuzz-rewrite-" + std::to_string(i)}, {"version", 1}}});
    file += '\n';
  }
  const Contents contents = replay_plainly(file);
  const std::size_t live = contents.records.size() + contents.schemas.size();
  std::size_t accepted = 0;
  for (std::string_view piece : fuzz::split(file, '\n')) accepted += !piece.empty() && from_line(piece).has_value();
  for (std::size_t ops = accepted; ops < 2 * live; ++ops) file += "{\"t\":\"miss\"}\n";
  return file;
}

// Appends misses until the ledger has rewritten its file (its line count drops).
void force_rewrite(Ledger& ledger) {
  const std::size_t live = ledger.record_count() + ledger.schema_count();
  for (std::size_t i = 0; i < 2 * live + 2; ++i) {
    const std::uint64_t before = ledger.ops();
    ledger.record_miss();
    if (ledger.ops() < before) return;
  }
  fuzz::property_failed("the ledger rewrites itself once its file holds twice its live entries",
                        std::to_string(ledger.ops()) + " lines, " + std::to_string(live) + " live");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = with_rewrite_due(fuzz::bytes_of(data, size));
  fuzz::ScratchDir dir;
  fuzz::write_file_bytes(dir.path() / "ledger.log", text);

  Ledger ledger = Ledger::open(dir.path());
  const Contents expected = replay_plainly(text);
  const Contents opened = contents_of(ledger);
  require(opened == expected, "opening replays every accepted line as the format says",
          describe(opened) + "-- expected --\n" + describe(expected));
  require(ledger.record_count() == expected.records.size() && ledger.schema_count() == expected.schemas.size(),
          "the counts of held records and documents");

  // Every record is found under its fingerprint.
  for (const auto& [key, line] : expected.records) {
    const auto found = ledger.lookup(key);
    require(found && put_line(*found) == line, "lookup finds every replayed record", key);
  }

  force_rewrite(ledger);
  const Contents held = contents_of(ledger);
  Ledger reopened_ledger = Ledger::open(dir.path());
  const Contents reopened = contents_of(reopened_ledger);
  require(reopened == held, "a rewritten ledger replays to what it held",
          describe(reopened) + "-- held --\n" + describe(held));
  require(held.records == expected.records, "the rewrite keeps every record");
  return 0;
}
