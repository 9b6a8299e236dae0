#include "schema/schema.h"

#include <system_error>

#include "util/files.h"

namespace orvex {
namespace {

constexpr std::size_t kMaxIdBytes = 128;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to 128 bytes, starting with a letter or digit, then letters, digits, ".", "-", "_".
// This keeps an id usable as a plain file name.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes || !is_ascii_alnum(id.front())) return false;
  for (const char c : id) {
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Keeps one schema per id: a higher version replaces the held one in place,
// an equal or lower one is dropped.
void add_candidate(std::vector<Schema>& schemas, const Json& document) {
  auto schema = validate_schema(document);
  if (!schema) return;
  for (Schema& held : schemas) {
    if (held.id == schema->id) {
      if (schema->version > held.version) held = std::move(*schema);
      return;
    }
  }
  schemas.push_back(std::move(*schema));
}

// The documents of orvex.schemas.json: a top-level array, or an object's "schemas" array.
void load_project_file(std::vector<Schema>& schemas) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::current_path(error);
  path = error ? std::filesystem::path("orvex.schemas.json") : path / "orvex.schemas.json";
  const auto top = read_json_file(path);
  if (!top) return;
  const Json* list = top->is_array() ? &*top : member(*top, "schemas");
  if (list == nullptr || !list->is_array()) return;
  for (const Json& document : *list) add_candidate(schemas, document);
}

// Entries directly in <data dir>/schemas whose extension is exactly "json".
void load_schema_directory(std::vector<Schema>& schemas, const std::filesystem::path& data_dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(data_dir / "schemas", error);
  if (error) return;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    if (const auto document = read_json_file(entry.path())) add_candidate(schemas, *document);
  }
}

}  // namespace

std::vector<Schema> load_schemas(const std::filesystem::path& data_dir) {
  std::vector<Schema> schemas;
  load_project_file(schemas);
  load_schema_directory(schemas, data_dir);
  return schemas;
}

std::expected<Schema, std::string> validate_schema(const Json& document) {
  if (!document.is_object()) return std::unexpected("schema must be an object");
  const auto id = string_member(document, "id");
  if (!id || id->empty()) return std::unexpected("schema.id must be a non-empty string");
  if (!is_valid_id(*id)) {
    return std::unexpected("schema.id \"" + *id +
                           "\" is invalid — use letters, digits, dot, dash, underscore (no slashes or \"..\")");
  }
  const auto version = int64_member(document, "version");
  if (!version || *version < 1) return std::unexpected("schema.version must be an integer >= 1 (" + *id + ")");
  const Json* questions = member(document, "questions");
  if (questions == nullptr || !questions->is_object()) return std::unexpected("schema.questions required (" + *id + ")");
  if (questions->empty()) return std::unexpected("schema.questions must be non-empty (" + *id + ")");
  return Schema{*id, *version, document};
}

std::expected<Schema, std::string> resolve_schema(std::string_view reference, const std::filesystem::path& data_dir) {
  const auto at = reference.rfind('@');
  const std::string_view id = at == std::string_view::npos ? reference : reference.substr(0, at);
  for (Schema& schema : load_schemas(data_dir)) {
    if (schema.id == id) return std::move(schema);
  }
  return std::unexpected("unknown schema \"" + std::string(reference) +
                         "\". Define it in ./orvex.schemas.json or ~/.orvex/schemas/" + std::string(id) + ".json");
}

std::string schema_key(const Schema& schema) { return schema.id + "@" + std::to_string(schema.version); }

std::string schema_key_of(const Json& document) {
  return string_or(document, "id", "") + "@" + std::to_string(int64_member(document, "version").value_or(1));
}

}  // namespace orvex
