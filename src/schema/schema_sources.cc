/*
 * Lists the candidate files, turns one file's text into validated schemas, merges schemas by id
 * and finds one by reference. The shape attached to each path tells schemas_in_text how to read
 * that file, and the listing order settles ties between equal versions. Merging and lookup take
 * pointers, so the caller owns the schemas and must keep them in place meanwhile.
 */
#include "schema/schema_sources.h"

#include <system_error>

namespace orvex::schema_sources {

std::vector<SchemaFile> schema_files(const std::filesystem::path& data_directory) {
  std::vector<SchemaFile> files;
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  files.push_back({error ? std::filesystem::path("orvex.schemas.json") : cwd / "orvex.schemas.json",
                   FileShape::document_list});
  std::filesystem::directory_iterator entries(data_directory / "schemas", error);
  // Without a schemas directory that can be opened, the project file is the only candidate.
  if (error) return files;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const auto dot = name.rfind('.');
    // "a.json" passes; ".json" (its dot is at 0), "a.JSON" and "json" do not.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    files.push_back({entry.path(), FileShape::one_document});
  }
  return files;
}

std::vector<Schema> schemas_in_text(std::string_view text, FileShape shape) {
  std::vector<Schema> schemas;
  const auto top = parse_json(text);
  if (!top) return schemas;
  const auto add = [&](const Json& document) {
    if (auto schema = validate_schema(document)) schemas.push_back(std::move(*schema));
  };
  if (shape == FileShape::one_document) {
    add(*top);
    return schemas;
  }
  const Json* list = top->is_array() ? &*top : member(*top, "schemas");
  if (list == nullptr || !list->is_array()) return schemas;
  for (const Json& document : *list) add(document);
  return schemas;
}

void keep_highest_version(std::vector<const Schema*>& kept, const Schema& candidate) {
  for (const Schema*& held : kept) {
    if (held->id == candidate.id) {
      // Strictly greater: for versions 2, 3, 3 the first 3 takes the slot of the 2 and the second
      // 3 is dropped.
      if (candidate.version > held->version) held = &candidate;
      return;
    }
  }
  kept.push_back(&candidate);
}

std::expected<Schema, std::string> find_schema(const std::vector<const Schema*>& schemas,
                                               std::string_view reference) {
  const auto at = reference.rfind('@');
  // "support.route@7" and "support.route" both look for "support.route".
  const std::string_view id = at == std::string_view::npos ? reference : reference.substr(0, at);
  for (const Schema* schema : schemas) {
    if (schema->id == id) return *schema;
  }
  return std::unexpected("unknown schema \"" + std::string(reference) +
                         "\". Define it in ./orvex.schemas.json or ~/.orvex/schemas/" + std::string(id) + ".json");
}

}  // namespace orvex::schema_sources
