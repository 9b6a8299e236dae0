// Door: a bundle file, downloaded from anywhere, through the checks of `add`
// and into a ledger.
// Properties:
// - the checks never throw; a bundle they refuse has a message and leaves
//   the data directory exactly as it was (they come before any write);
// - every bundle that passes them (the depth checks included) is stored in
//   lines the ledger reads back;
// - a bundle they accept, added to a ledger as `add` adds it, is there after
//   the ledger is reopened: one record per fingerprint (the last entry wins)
//   with the entry's answers, confidence and source;
// - exported again, it is a bundle the checks accept, with the same schema
//   (without its salt) and the same decisions.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "schema/schema.h"
#include "store/bundle.h"
#include "store/ledger.h"
#include "store/received_record.h"
#include "store/record.h"
#include "util/json.h"

using namespace orvex;
using orvex::fuzz::require;

namespace {

// The four members of a decision entry that travel, as a comparable text.
std::string travelling(const Json& answers, const std::optional<double>& confidence, std::string_view source) {
  return compact(Json::array({answers, confidence ? Json(*confidence) : Json(nullptr), source}));
}

// The checks `add` makes after read_bundle and before it writes: a schema
// document or answers nested deeper than a ledger line may hold refuse the
// whole bundle.
std::expected<void, std::string> depth_checks_of_add(const ReceivedBundle& bundle) {
  if (auto fits = check_schema_depth(bundle.schema.document); !fits) return fits;
  for (const Json& entry : bundle.decisions) {
    if (const Json* answers = member(entry, "answers")) {
      if (auto fits = check_answers_depth(*answers); !fits) return fits;
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ScratchDir dir;
  // A data directory that already holds a decision and a document.
  {
    Ledger ledger = Ledger::open(dir.path());
    ledger.put_schema(Json{{"id", "local"}, {"version", 1}, {"questions", {{"q", Json::object()}}}});
    ledger.record_miss();
  }
  const auto before = fuzz::snapshot(dir.path());

  const auto bundle = read_bundle(fuzz::bytes_of(data, size));
  if (!bundle) {
    require(!bundle.error().empty(), "a refused bundle says why");
    require(fuzz::snapshot(dir.path()) == before, "a refused bundle leaves every file untouched");
    return 0;
  }
  require(bundle->decisions.is_array(), "accepted decisions are an array");
  if (const auto fits = depth_checks_of_add(*bundle); !fits) {
    require(!fits.error().empty(), "a bundle too deep for a ledger line says why");
    return 0;
  }

  // As add stores it.
  std::map<std::string, std::string> expected;
  {
    Ledger ledger = Ledger::open(dir.path());
    ledger.put_schema(bundle->schema.document);
    for (const Json& entry : bundle->decisions) {
      DecisionRecord record =
          received_record(entry, string_or(entry, "fingerprint", ""), bundle->model, bundle->schema, "shared");
      expected[record.fingerprint] = travelling(record.answers, record.confidence, record.source);
      ledger.put(std::move(record));
    }
  }

  Ledger reopened = Ledger::open(dir.path());
  for (const auto& [fingerprint, entry] : expected) {
    const auto record = reopened.lookup(fingerprint);
    require(record.has_value(), "every added decision is in the reopened ledger", fingerprint);
    require(travelling(record->answers, record->confidence, record->source) == entry,
            "an added decision keeps its answers, confidence and source", entry);
    require(record->schema_id == bundle->schema.id && record->model == bundle->model,
            "an added decision belongs to the bundle's schema and model");
  }
  require(reopened.schemas().contains(schema_key(bundle->schema)), "the bundle's schema is registered");

  const auto exported = export_bundles(dir.path(), bundle->schema.id);
  if (expected.empty()) {
    require(exported.empty(), "no decisions, no bundle");
    return 0;
  }
  require(exported.size() == 1, "one bundle per schema id");
  const auto again = read_bundle(pretty(exported.front()) + "\n");
  require(again.has_value(), "an exported bundle passes the checks of add", again ? "" : again.error());
  Json unsalted = bundle->schema.document;
  unsalted.erase("salt");
  require(again->schema.document == unsalted, "the exported schema is the bundle's without its salt");
  require(again->model == bundle->model, "the exported model is the bundle's");
  std::map<std::string, std::string> exported_entries;
  for (const Json& entry : again->decisions) {
    exported_entries[string_or(entry, "fingerprint", "")] =
        travelling(*member(entry, "answers"), number_member(entry, "confidence"), string_or(entry, "source", ""));
  }
  require(exported_entries == expected, "the exported decisions are the added ones");
  return 0;
}
