// publish: shares the cache. By default one bundle file per schema (and a
// gist upload with --gist); --cases seeds the ledger with known answers;
// --remote pushes the cache to the hosted catalogue; --price lists a schema
// there for sale.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "commons/request_pool.h"
#include "decide/decide.h"
#include "main/catalogue.h"
#include "main/commands.h"
#include "main/gist.h"
#include "main/kept_report.h"
#include "main/progress.h"
#include "main/remote_push.h"
#include "store/bundle.h"
#include "store/ledger.h"
#include "store/record.h"
#include "util/files.h"

namespace orvex {
namespace {

constexpr std::string_view kNothingToPublish = "no cached decisions yet — run `orvex decide` first, then publish.\n";
constexpr std::string_view kHostingHint =
    "host a bundle anywhere (gist, S3, your repo), then others run:  orvex add <url>\n"
    "  or pass --gist to upload now (needs `gh`).\n";
// Decisions pushed at once by publish --remote: the catalogue commits the ones
// that wait together in one transaction, so more in flight means fewer syncs;
// no more than the requests a hub serves at once by default.
constexpr std::size_t kPushConnections = 32;
constexpr std::string_view kGistFallback =
    "  (gist upload needs the `gh` CLI — file written locally; host it anywhere)\n";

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

Json case_member(const Json& item, std::string_view key, Json fallback) {
  const Json* value = member(item, key);
  return value ? *value : std::move(fallback);
}

// The modes, in the order they are tested.

int publish_local(const Context& ctx) {
  const auto bundles = export_bundles(ctx.config.data_dir, ctx.args.opt("schema"));
  if (bundles.empty()) {
    std::cout << kNothingToPublish;
    return kExitSuccess;
  }
  const std::filesystem::path shared = ctx.config.data_dir / "shared";
  std::error_code ignored;
  std::filesystem::create_directories(shared, ignored);
  const bool gist = ctx.args.flag("gist");
  for (const Json& bundle : bundles) {
    const Json& schema = *member(bundle, "schema");
    const std::string id = bundle_name(schema);
    const std::filesystem::path path = shared / (id + ".orvex.json");
    // Written whole or not at all; a failed write still lets the others go out.
    (void)replace_file(path, pretty_file_text(bundle));
    const std::string count = member_text(bundle, "count");
    std::cout << "bundled " << id << "@" << member_text(schema, "version") << "  " << count
              << " decision(s) → " << path.string() << "\n";
    if (gist) upload(path, id, count);
  }
  if (!gist) std::cout << kHostingHint;
  return kExitSuccess;
}

int publish_cases(const Context& ctx) {
  const Schema schema = schema_from_args(ctx.args, ctx.config.data_dir);
  // The cases are read before the ledger is opened, so a bad case file leaves
  // the ledger exactly as it was.
  const std::vector<Json> cases = read_cases(ctx.args.opt("cases"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (auto fits = check_answers_depth(case_member(cases[i], "answers", Json::object())); !fits) {
      fail("case " + std::to_string(i + 1) + ": " + fits.error());
    }
  }
  Ledger ledger = Ledger::open(ctx.config.data_dir);
  const Kept schema_kept = ledger.put_schema(schema.document);
  std::vector<DecisionRecord> records;
  records.reserve(cases.size());
  for (const Json& item : cases) {
    records.push_back(fresh_record(configured_model(ctx), schema, case_member(item, "state", nullptr),
                                   case_member(item, "answers", Json::object()), "published"));
  }
  // Nothing was paid for: what could not be kept is said, and the user runs
  // the command again when the ledger has room.
  fail_unless_kept(schema_kept, ledger.put_all(std::move(records)), cases.size(), schema_key(schema));
  std::cout << "published " << cases.size() << " case(s) for " << schema_key(schema) << "\n";
  return kExitSuccess;
}

// What the user hears about the write key: that it was minted (standard
// output), or that it could not be saved (standard error).
void tell_about_key(const WriteKey& key) {
  if (key.save_failure) {
    std::cout.flush();
    std::cerr << *key.save_failure;
  }
  if (key.minted) std::cout << *key.minted;
}

int publish_remote(const Context& ctx) {
  // The key comes first, so a first run leaves a usable key behind even
  // when there is nothing to push yet.
  auto key = ensure_write_key(ctx.config.hosted, ctx.config.data_dir);
  if (!key) fail(key.error());
  tell_about_key(*key);
  HostedConfig config = ctx.config.hosted;
  config.api_key = key->key;
  config.key_catalogue_to_record = key->catalogue_to_record;

  std::vector<PushGroup> groups = decisions_to_push(ctx.config.data_dir, ctx.args.opt("schema"));
  if (groups.empty()) {
    std::cout << "nothing to push — run `orvex decide` first.\n";
    return kExitSuccess;
  }

  // One request per decision, several at a time over kept-alive
  // connections: on a terminal, a line on standard error shows how far it has come.
  TerminalProgress progress("publishing");
  std::uint64_t total = 0;
  for (const PushGroup& group : groups) total += group.decisions.size();
  std::uint64_t sent = 0;
  RequestPool pool(kPushConnections);
  for (PushGroup& group : groups) {
    // A schema goes before its decisions: the catalogue takes a decision only
    // for a schema it knows.
    const HostedCall schema_call{"POST", "/v1/schemas", Json{{"schema", group.schema}}};
    std::uint16_t refused = 0;
    auto reply = pool.send(config, schema_call, &refused);
    if (!reply && refused == 401 && config.key_catalogue_to_record) {
      // The key file of unknown origin belongs to another catalogue after
      // all (this one does not know it): this one gets a key of its own, and
      // that file stays for the catalogue that minted it.
      auto minted = mint_write_key(config, ctx.config.data_dir);
      if (!minted) fail(minted.error());
      tell_about_key(*minted);
      config.api_key = minted->key;
      config.key_catalogue_to_record.reset();
      reply = pool.send(config, schema_call);
    }
    if (!reply) {
      progress.clear();
      fail(reply.error());
    }
    config.key_catalogue_to_record.reset();  // recorded by that first answer, if it was ever to be
    std::vector<HostedCall> calls;
    calls.reserve(group.decisions.size());
    for (Json& body : group.decisions) calls.push_back({"PUT", "/v1/decisions", std::move(body)});
    const PoolOutcome outcome = pool.send_all(config, calls, [&] { progress.show(++sent, total); });
    progress.clear();
    if (outcome.error) fail(*outcome.error);
    std::cout << "pushed " << calls.size() << " decision(s) for " << string_or(group.schema, "id", "")
              << " → global index (" << config.base_url << ")\n";
  }
  std::cout << "anyone can now:  orvex use --schema <id> --state <file>\n";
  return kExitSuccess;
}

int publish_price(const Context& ctx) {
  const Schema schema = schema_from_args(ctx.args, ctx.config.data_dir);
  const auto price_text = ctx.args.opt("price");
  const auto price = price_text ? parse_int64(*price_text) : std::nullopt;
  if (!price) fail("--price must be an integer (micros)");

  const Json body = request_or_fail(
      ctx.config.hosted, "POST", "/v1/listings", Json{{"model", configured_model(ctx)}, {"price_micros", *price}, {"schema_id", schema.id}});

  std::string shown = format_micros(*price);
  if (const Json* listing = member(body, "listing")) {
    if (const Json* listed = member(*listing, "price_micros")) {
      if (auto text = format_money(*listed)) shown = *text;
    }
  }
  std::cout << "listed " << schema.id << " at " << shown << " per recall\n";
  return kExitSuccess;
}

}  // namespace

// The first of --cases, --remote and --price that is present picks the mode.
int cmd_publish(const Context& ctx) {
  (void)configured_model(ctx);  // a model that cannot be used fails before any work
  if (ctx.args.flag("cases")) return publish_cases(ctx);
  if (ctx.args.flag("remote")) return publish_remote(ctx);
  if (ctx.args.flag("price")) return publish_price(ctx);
  if (ctx.args.flag("shared")) return publish_shared(ctx);
  return publish_local(ctx);
}

}  // namespace orvex
