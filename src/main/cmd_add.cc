// add: merges someone's shared bundle (a file or an http(s) URL) into the
// ledger and registers its schema.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <iostream>
#include <string>
#include <system_error>

#include "main/commands.h"
#include "main/kept_report.h"
#include "main/progress.h"
#include "store/bundle.h"
#include "store/ledger.h"
#include "store/received_record.h"
#include "store/record.h"
#include "util/files.h"
#include "util/http.h"
#include "util/text.h"

namespace orvex {
namespace {

// A fetched bundle larger than this, counting every response of a redirect
// chain, is not read any further.
constexpr std::size_t kMaxBundleBytes = 10 * 1024 * 1024;

// Redirects followed for one bundle; a shared address (a gist's raw file, say)
// takes one or two.
constexpr int kMaxRedirects = 5;

bool is_web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL without user information ("user:password@"), so no credentials
// travel to wherever a redirect points.
std::string without_credentials(std::string url) {
  const std::size_t authority = url.find("://") + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.rfind('@', authority_end - 1);
  if (at != std::string::npos && at >= authority) url.erase(authority, at + 1 - authority);
  return url;
}

// The bundle's text from an http(s) URL, following redirects to http(s)
// addresses only. Nothing but a plain GET is sent, to every address.
std::string fetch_url(const std::string& source) {
  const std::string prefix = "fetch " + source + ": ";
  std::string url = source;
  std::size_t budget = kMaxBundleBytes;
  TerminalProgress progress("fetching", " bytes");
  const auto show = [&progress](std::uint64_t received, std::optional<std::uint64_t> expected) {
    progress.show(received, expected);
  };
  for (int redirects = 0;; ++redirects) {
    auto response = http_send({.method = "GET", .url = url, .max_body_bytes = budget, .on_progress = show});
    progress.clear();
    if (!response) fail(prefix + response.error());
    const long status = response->status;
    // An over-long body is not read; as the empty text it fails as JSON.
    if (response->body_too_large) return {};
    if (status >= 200 && status < 300) return repair_utf8(response->body);
    const std::string status_text = "HTTP " + std::to_string(status);
    if (!is_redirect(status)) fail(prefix + status_text);
    if (!response->redirect_url || !is_web_address(*response->redirect_url)) {
      fail(prefix + status_text + " without a usable Location");
    }
    if (redirects == kMaxRedirects) fail(prefix + "too many redirects");
    budget -= response->body.size();
    url = without_credentials(*response->redirect_url);
  }
}

// The bundle's text from a URL (http:// or https://, exactly so) or a file.
std::string fetch_text(const std::string& source) {
  if (is_web_address(source)) return fetch_url(source);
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
  auto bundle = read_bundle(fetch_text(source));
  if (!bundle) fail(bundle.error());
  const Schema* schema = &bundle->schema;
  const std::string& model = bundle->model;
  const Json& decisions = bundle->decisions;
  if (auto fits = check_schema_depth(schema->document); !fits) fail(fits.error());
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    const Json* answers = member(decisions[i], "answers");
    if (!answers) continue;
    if (auto fits = check_answers_depth(*answers); !fits) fail("decision " + std::to_string(i + 1) + ": " + fits.error());
  }

  Ledger ledger = Ledger::open(ctx.config.data_dir);
  const Kept schema_kept = ledger.put_schema(schema->document);
  // A received decision replaces a local one only within the same schema id:
  // a bundle cannot overwrite another schema's decisions by naming their
  // fingerprints.
  std::size_t skipped = 0;
  std::vector<DecisionRecord> received;
  for (const Json& entry : decisions) {
    std::string fingerprint = string_or(entry, "fingerprint", "");
    if (const auto local = ledger.lookup(fingerprint); local && local->schema_id != schema->id) {
      ++skipped;
      continue;
    }
    received.push_back(received_record(entry, std::move(fingerprint), model, *schema, "shared"));
  }
  const std::size_t count = received.size();
  fail_unless_kept(schema_kept, ledger.put_all(std::move(received)), count, schema_key(*schema));

  // The id passed validation, so it is a plain file name inside `schemas`.
  const std::filesystem::path schemas = ctx.config.data_dir / "schemas";
  std::error_code ignored;
  std::filesystem::create_directories(schemas, ignored);
  const std::filesystem::path path = schemas / (schema->id + ".json");
  const std::string text = pretty_file_text(schema->document);
  std::cout << "added " << decisions.size() - skipped << " decision(s) for " << schema_key(*schema);
  if (skipped > 0) {
    std::cout << "\nskipped " << skipped
              << " decision(s) whose fingerprint holds a local decision of another schema (kept yours)";
  }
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
