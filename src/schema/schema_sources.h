// Where schema documents come from and how one file's text becomes schemas:
// shared by the one-shot loading in schema.cc and the reusing SchemaCache.
// Private to the schema module.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "schema/schema.h"

namespace orvex::schema_sources {

// The two shapes of schema file: ./orvex.schemas.json holds a list of
// documents (a top-level array, or an object's "schemas" array); a file in
// the schemas directory holds one document.
enum class FileShape { document_list, one_document };

struct SchemaFile {
  std::filesystem::path path;
  FileShape shape;
};

// Every file to read, in reading order: the project file, then the entries
// directly in <data dir>/schemas whose extension is exactly "json", in the
// directory's order. Files that cannot be read are skipped later.
std::vector<SchemaFile> schema_files(const std::filesystem::path& data_directory);

// The valid schemas in one file's text, in file order. Text that is not
// UTF-8 or not JSON, and documents that fail validation, give nothing.
std::vector<Schema> schemas_in_text(std::string_view text, FileShape shape);

// Keeps one schema per id among `schemas`, in the order ids were first seen:
// a higher version replaces the held one in place; on a tie the first wins.
void keep_highest_version(std::vector<const Schema*>& kept, const Schema& candidate);

// The schema whose id is the part of `reference` before its last "@", or the
// error naming where to define it.
std::expected<Schema, std::string> find_schema(const std::vector<const Schema*>& schemas,
                                               std::string_view reference);

}  // namespace orvex::schema_sources
