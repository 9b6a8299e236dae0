// Sharing caches: publish writes one bundle file per schema (and can upload it
// as a gist), add merges someone's bundle, publish --cases seeds known answers.
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "backends/decide.h"
#include "main/commands.h"
#include "main/gist.h"
#include "store/bundle.h"
#include "store/ledger.h"
#include "store/received_record.h"
#include "store/record.h"
#include "util/files.h"
#include "util/http.h"
#include "util/text.h"

namespace orvex {
namespace {

// A fetched bundle larger than this is not read any further.
constexpr std::size_t kMaxBundleBytes = 10 * 1024 * 1024;

constexpr std::string_view kNothingToPublish = "no cached decisions yet — run `orvex decide` first, then publish.\n";
constexpr std::string_view kHostingHint =
    "host a bundle anywhere (gist, S3, your repo), then others run:  orvex add <url>\n"
    "  or pass --gist to upload now (needs `gh`).\n";
constexpr std::string_view kGistFallback =
    "  (gist upload needs the `gh` CLI — file written locally; host it anywhere)\n";

// Files meant for people: pretty JSON and a final line feed.
std::string file_text(const Json& value) { return pretty(value) + "\n"; }

// A member written as compact JSON text, "null" when it is missing.
std::string member_text(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value ? compact(*value) : "null";
}

// The bundle file's base name. Every schema that reaches the ledger has been
// validated, so its id is a plain name; anything that could leave the shared
// directory is still written under the neutral name.
std::string bundle_name(const Json& schema) {
  std::string id = string_or(schema, "id", "cache");
  if (id == "." || id == ".." || id.find('/') != std::string::npos || id.find('\0') != std::string::npos) {
    id = "cache";
  }
  return id;
}

void upload(const std::filesystem::path& file, const std::string& id, const std::string& count) {
  const auto address = upload_gist(file, "orvex: " + id + " (" + count + " decisions)");
  if (!address) {
    std::cout << kGistFallback;
    return;
  }
  const std::string raw = *address + "/raw";
  std::cout << "  shared → " << raw << "\n"
            << "  others run:  orvex add " << raw << "\n";
}

// --- add ---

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

// --- publish --cases ---

Json case_member(const Json& item, std::string_view key, Json fallback) {
  const Json* value = member(item, key);
  return value ? *value : std::move(fallback);
}

}  // namespace

int publish_local(const Context& ctx) {
  const auto bundles = export_bundles(ctx.data_dir, ctx.args.opt("schema"));
  if (bundles.empty()) {
    std::cout << kNothingToPublish;
    return 0;
  }
  const std::filesystem::path shared = ctx.data_dir / "shared";
  std::error_code ignored;
  std::filesystem::create_directories(shared, ignored);
  const bool gist = ctx.args.flag("gist");
  for (const Json& bundle : bundles) {
    const Json& schema = *member(bundle, "schema");
    const std::string id = bundle_name(schema);
    const std::filesystem::path path = shared / (id + ".orvex.json");
    // Written whole or not at all; a failed write still lets the others go out.
    (void)replace_file(path, file_text(bundle));
    const std::string count = member_text(bundle, "count");
    std::cout << "bundled " << id << "@" << member_text(schema, "version") << "  " << count
              << " decision(s) → " << path.string() << "\n";
    if (gist) upload(path, id, count);
  }
  if (!gist) std::cout << kHostingHint;
  return 0;
}

int publish_cases(const Context& ctx) {
  const Schema schema = schema_from_args(ctx.args);
  // The cases are read before the ledger is opened, so a bad case file leaves
  // the ledger exactly as it was.
  const std::vector<Json> cases = read_cases(ctx.args.opt("cases"));
  Ledger ledger = Ledger::open(ctx.data_dir);
  ledger.put_schema(schema.document);
  for (const Json& item : cases) {
    ledger.put(fresh_record(ctx.model, schema, case_member(item, "state", nullptr),
                            case_member(item, "answers", Json::object()), "published"));
  }
  std::cout << "published " << cases.size() << " case(s) for " << schema_key(schema) << "\n";
  return 0;
}

int cmd_add(const Context& ctx) {
  const auto& words = ctx.args.positional;
  if (words.size() < 2) fail("usage: orvex add <url|file.orvex.json>");
  const std::string& source = words[1];

  // Everything that can fail happens before the ledger or the schema file is touched.
  auto bundle = read_bundle(fetch_text(source));
  if (!bundle) fail(bundle.error());
  const Schema* schema = &bundle->schema;
  const std::string& model = bundle->model;
  const Json& decisions = bundle->decisions;

  Ledger ledger = Ledger::open(ctx.data_dir);
  ledger.put_schema(schema->document);
  for (const Json& entry : decisions) {
    ledger.put(received_record(entry, string_or(entry, "fingerprint", ""), model, *schema, "shared"));
  }

  // The id passed validation, so it is a plain file name inside `schemas`.
  const std::filesystem::path schemas = ctx.data_dir / "schemas";
  std::error_code ignored;
  std::filesystem::create_directories(schemas, ignored);
  const std::filesystem::path path = schemas / (schema->id + ".json");
  const std::string text = file_text(schema->document);
  std::cout << "added " << decisions.size() << " decision(s) for " << schema_key(*schema);
  if (!ctx.args.flag("force") && file_exists(path) && file_differs(path, text)) {
    std::cout << "\nnote: kept your existing schema \"" << schema->id
              << "\" (the bundle's differs). Pass --force to replace it.\n";
    return 0;
  }
  (void)replace_file(path, text);
  std::cout << "\nrecall now hits them:  orvex recall --schema " << schema->id << " --state <file>\n";
  return 0;
}

}  // namespace orvex
