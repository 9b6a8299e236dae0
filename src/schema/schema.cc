/*
 * Reads schema files afresh, validates their documents, keeps one schema per id and then copies
 * out the survivors or looks one up. Listing, parsing and merging are done by schema_sources,
 * whose parser calls back into validate_schema here, so a change to these checks also changes
 * which documents get loaded. Merging works on pointers into the per-file lists, so those lists
 * have to outlive its result.
 */
#include "schema/schema.h"

#include <system_error>

#include "schema/schema_sources.h"
#include "util/files.h"

namespace orvex {
namespace {

constexpr std::size_t kMaxIdBytes = 128;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to 128 bytes, starting with a letter or digit, then letters, digits, ".", "-", "_".
// This keeps an id usable as a plain file name.
bool is_valid_id(std::string_view id) {
  // The first-character test is what rejects ".." and ".hidden", because dots are accepted in the
  // loop below.
  if (id.empty() || id.size() > kMaxIdBytes || !is_ascii_alnum(id.front())) return false;
  for (const char c : id) {
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// Every readable file's schemas, in reading order.
std::vector<std::vector<Schema>> read_schema_files(const std::filesystem::path& data_dir) {
  std::vector<std::vector<Schema>> per_file;
  for (const auto& file : schema_sources::schema_files(data_dir)) {
    if (auto text = read_text_file(file.path)) per_file.push_back(schema_sources::schemas_in_text(*text, file.shape));
  }
  return per_file;
}

// The result points at elements of `per_file`, which must stay alive and unchanged while the
// pointers are used.
std::vector<const Schema*> merged(const std::vector<std::vector<Schema>>& per_file) {
  std::vector<const Schema*> kept;
  for (const auto& schemas : per_file) {
    for (const Schema& schema : schemas) schema_sources::keep_highest_version(kept, schema);
  }
  return kept;
}

}  // namespace

std::vector<Schema> load_schemas(const std::filesystem::path& data_dir) {
  // Held in a named local so that the pointers from merged() stay valid until each schema has been
  // copied.
  const auto per_file = read_schema_files(data_dir);
  std::vector<Schema> schemas;
  for (const Schema* schema : merged(per_file)) schemas.push_back(*schema);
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
  // The id is checked before this point, so the messages from here on can name the schema.
  if (!version || *version < 1) return std::unexpected("schema.version must be an integer >= 1 (" + *id + ")");
  const Json* questions = member(document, "questions");
  if (questions == nullptr || !questions->is_object()) return std::unexpected("schema.questions required (" + *id + ")");
  if (questions->empty()) return std::unexpected("schema.questions must be non-empty (" + *id + ")");
  return Schema{*id, *version, document};
}

std::expected<Schema, std::string> resolve_schema(std::string_view reference, const std::filesystem::path& data_dir) {
  const auto per_file = read_schema_files(data_dir);
  // find_schema returns a copy, so nothing refers to `per_file` once this returns.
  return schema_sources::find_schema(merged(per_file), reference);
}

std::string schema_key(const Schema& schema) { return schema.id + "@" + std::to_string(schema.version); }

std::string schema_key_of(const Json& document) {
  // Nothing is validated here: {"id":"a"} gives "a@1" and {} gives "@1".
  return string_or(document, "id", "") + "@" + std::to_string(int64_member(document, "version").value_or(1));
}

}  // namespace orvex
