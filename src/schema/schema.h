// Schemas: the questions asked about a state and the rules that shape its
// fingerprint. Documents are loaded from ./orvex.schemas.json and from the
// `schemas` directory of the data directory, afresh on every call (a process
// that resolves schemas again and again keeps a SchemaCache instead).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace orvex {

// A validated schema document. Questions, redaction rules and salt are always
// read from `document` where they are needed.
struct Schema {
  std::string id;
  std::int64_t version = 1;
  Json document;  // the whole document, verbatim
};

// Every valid schema from the two sources (the working directory's file and
// the data directory's `schemas`), one per id (the highest version seen; the
// first loaded wins a tie), in the order ids were first seen. Bad files and
// documents are skipped silently.
std::vector<Schema> load_schemas(const std::filesystem::path& data_dir);

// Checks a document in the fixed order and returns the schema or the first
// failing check's message.
std::expected<Schema, std::string> validate_schema(const Json& document);

// Looks up the id before the last "@" of `reference` among the loaded schemas;
// the version after "@" takes no part.
std::expected<Schema, std::string> resolve_schema(std::string_view reference, const std::filesystem::path& data_dir);

// "id@version", such as support.route@1.
std::string schema_key(const Schema& schema);

// The schema key of a document that may not be valid: a missing or non-string
// "id" is the empty text, a missing or non-integer "version" is 1.
std::string schema_key_of(const Json& document);

}  // namespace orvex
