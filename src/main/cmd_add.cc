// add: merges someone's shared bundle (a file or an http(s) URL) into the
// ledger and registers its schema.
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "main/commands.h"
#include "store/bundle.h"
#include "store/ledger.h"
#include "store/received_record.h"
#include "util/files.h"
#include "util/http.h"
#include "util/text.h"

namespace orvex {
namespace {

// A fetched bundle larger than this is not read any further.
constexpr std::size_t kMaxBundleBytes = 10 * 1024 * 1024;

// The bundle's text from a URL (http:// or https://, exactly so) or a file.
std::string fetch_text(const std::string& source) {
  if (source.starts_with("http://") || source.starts_with("https://")) {
    auto response = http_send({.method = "GET", .url = source, .max_body_bytes = kMaxBundleBytes});
    if (!response) fail("fetch " + source + ": " + response.error());
    if (response->status >= 400) fail("fetch " + source + ": HTTP " + std::to_string(response->status));
    // An over-long body is not read; as the empty text it fails as JSON.
    if (response->body_too_large) return {};
    return repair_utf8(response->body);
  }
  auto text = read_text_file(source);
  if (!text) fail(source + ": " + text.error());
  return std::move(*text);
}

// True when the file holds exactly `text`; a file that cannot be read differs.
bool file_differs(const std::filesystem::path& path, const std::string& text) {
  const auto current = read_file(path);
  return !current || *current != text;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  // When we cannot even tell, the file is treated as there (and so kept).
  return exists || error;
}

}  // namespace

int cmd_add(const Context& ctx) {
  const auto& words = ctx.args.positional;
  if (words.size() < 2) fail("usage: orvex add <url|file.orvex.json>");
  const std::string& source = words[1];

  // Everything that can fail happens before the ledger or the schema file is touched.
  auto bundle = parse_json(fetch_text(source));
  if (!bundle) fail("not valid JSON: " + bundle.error());
  if (!is_bundle(*bundle)) fail("not a orvex bundle");
  const Json* document = member(*bundle, "schema");
  auto schema = validate_schema(document ? *document : Json(nullptr));
  if (!schema) fail(schema.error());
  const std::string model = string_or(*bundle, "model", "default");
  const Json& decisions = *member(*bundle, "decisions");

  Ledger ledger = Ledger::open(ctx.config.data_dir);
  ledger.put_schema(schema->document);
  for (const Json& entry : decisions) {
    ledger.put(received_record(entry, string_or(entry, "fingerprint", ""), model, *schema, "shared"));
  }

  // The id passed validation, so it is a plain file name inside `schemas`.
  const std::filesystem::path schemas = ctx.config.data_dir / "schemas";
  std::error_code ignored;
  std::filesystem::create_directories(schemas, ignored);
  const std::filesystem::path path = schemas / (schema->id + ".json");
  const std::string text = pretty_file_text(schema->document);
  std::cout << "added " << decisions.size() << " decision(s) for " << schema_key(*schema);
  if (!ctx.args.flag("force") && file_exists(path) && file_differs(path, text)) {
    std::cout << "\nnote: kept your existing schema \"" << schema->id
              << "\" (the bundle's differs). Pass --force to replace it.\n";
    return kExitSuccess;
  }
  (void)replace_file(path, text);
  std::cout << "\nrecall now hits them:  orvex recall --schema " << schema->id << " --state <file>\n";
  return kExitSuccess;
}

}  // namespace orvex
