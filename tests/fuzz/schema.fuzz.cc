// Door: a schema document (orvex.schemas.json, the schemas directory, a
// bundle's schema, an inline schema in a request) through loading and validation.
// Properties:
// - validation never throws; a valid document has a plain-file-name id
//   (1 to 128 letters, digits, ".", "-", "_", starting with a letter or
//   digit), a version of at least 1 and a non-empty questions object, and its
//   schema key is the one the ledger files its document under;
// - written as the schema file `add` installs (pretty, line feed) and read
//   back, it is the same document and validates the same way;
// - loaded from the schemas directory of a data directory, it is the schema
//   that resolves under its id;
// - its redaction rules apply to states without throwing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "canon/canon.h"
#include "fuzz_support.h"
#include "schema/schema.h"
#include "util/json.h"

using namespace orvex;
using orvex::fuzz::require;

namespace {

bool is_plain_id(std::string_view id) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (id.empty() || id.size() > 128 || !alnum(id.front())) return false;
  for (const char c : id) {
    if (!alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

const Json& sample_states() {
  static const Json states = Json::array({
      Json::object(),
      Json::parse(R"({"ticket_id":"T-1","email":"dana@example.com","text":"You charged my card twice",
                      "tags":["b","a"],"customer":{"email":"x","plan":"Pro"},"priority":" HIGH ","n":1.5})"),
      Json::parse(R"([{"a":[3,1,2]},"call 555-123-4567",null,true])"),
  });
  return states;
}

}  // namespace

namespace {

// Schemas resolve from this data directory (and the working directory, which
// holds no orvex.schemas.json where the targets run): a place that holds only
// what a run writes.
const std::filesystem::path& data_dir() {
  static fuzz::ScratchDir home;
  return home.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = parse_json(fuzz::bytes_of(data, size));
  if (!document) return 0;

  const auto schema = validate_schema(*document);
  for (const Json& state : sample_states()) {
    (void)canonical_state(Schema{"fuzz", 1, *document}, state);
  }
  if (!schema) {
    require(!schema.error().empty(), "a rejection says why");
    return 0;
  }
  require(is_plain_id(schema->id), "a valid id is a plain file name", schema->id);
  require(schema->version >= 1, "a valid version is at least 1");
  require(schema->document == *document, "the schema keeps the whole document");
  const Json* questions = member(*document, "questions");
  require(questions && questions->is_object() && !questions->empty(), "a valid schema has questions");
  require(schema_key(*schema) == schema_key_of(*document), "the ledger files the document under the schema key",
          schema_key(*schema) + " vs " + schema_key_of(*document));

  // The installed schema file, read back.
  const std::string file_text = pretty(*document) + "\n";
  const auto reread = parse_json(file_text);
  require(reread && *reread == *document, "the installed schema file reads back to the document", file_text);
  const auto revalidated = validate_schema(*reread);
  require(revalidated && schema_key(*revalidated) == schema_key(*schema), "the installed file validates the same");

  // Loaded from the schemas directory, it resolves under its id.
  const std::filesystem::path schemas = data_dir() / "schemas";
  std::filesystem::create_directories(schemas);
  fuzz::write_file_bytes(schemas / (schema->id + ".json"), file_text);
  const auto resolved = resolve_schema(schema->id + "@" + std::to_string(schema->version), data_dir());
  std::filesystem::remove(schemas / (schema->id + ".json"));
  require(resolved && resolved->document == *document, "a schema file resolves to its document", schema->id);
  return 0;
}
