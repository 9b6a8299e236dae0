// The commands of the hosted catalogue: pushing the cache to the global index,
// listing it for sale, recalling from it, and the account's figures and wallet.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "canon/fingerprint.h"
#include "commons/hosted.h"
#include "main/commands.h"
#include "store/bundle.h"
#include "store/ledger.h"
#include "store/received_record.h"
#include "store/record.h"

namespace orvex {
namespace {

// Width of the schema id column of `market`.
constexpr std::size_t kMarketIdWidth = 24;

// The whole text as a signed 64-bit decimal integer: an optional "-" and
// digits, nothing else (no "+", no blanks, no fraction).
std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The reply body of one request; a failed request ends the command with its
// error text.
Json request_or_fail(std::string_view method, std::string_view path, const std::optional<Json>& body = std::nullopt) {
  auto reply = hosted_request(hosted_config(), method, path, body);
  if (!reply) fail(reply.error());
  return std::move(reply->body);
}

// A money member as dollars; 0.000000 when it is missing or not a number.
std::string money_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value) {
    if (auto text = format_money(*value)) return *text;
  }
  return format_micros(0);
}

// Number of characters (Unicode scalar values) of UTF-8 text.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The value as a JSON integer when it is one (either signedness), else 0.
Json integer_or_zero(const Json* value) {
  if (value && value->is_number_integer()) return *value;
  return 0;
}

// The PUT /v1/decisions body of one decision entry of a bundle.
Json decision_body(const Json& bundle, const Json& schema, const Json& decision, const std::string& run_model) {
  const Json* answers = member(decision, "answers");
  const Json* confidence = member(decision, "confidence");
  return Json{
      {"answers", answers ? *answers : Json(nullptr)},
      {"confidence", confidence && confidence->is_number() ? *confidence : Json(nullptr)},
      {"fingerprint", string_or(decision, "fingerprint", "")},
      {"model", string_or(bundle, "model", run_model)},
      {"schema_id", string_or(schema, "id", "")},
      {"schema_version", int64_member(schema, "version").value_or(1)},
  };
}

// Keeps a recalled decision in the local ledger, so recall and decide answer
// the same request from the cache from now on.
void store_recalled(const Context& ctx, const Schema& schema, const std::string& fingerprint, const Json& record) {
  DecisionRecord stored = received_record(record, fingerprint, ctx.model, schema, "commons");
  stored.publisher = string_member(record, "publisher");

  Ledger ledger = Ledger::open(ctx.data_dir);
  ledger.put_schema(schema.document);
  ledger.put(std::move(stored));
}

}  // namespace

int publish_remote(const Context& ctx) {
  // The key comes first, so a first run leaves a usable key behind even
  // when there is nothing to push yet.
  if (auto ready = ensure_write_key(ctx.data_dir); !ready) fail(ready.error());

  const std::vector<Json> bundles = export_bundles(ctx.data_dir, ctx.args.opt("schema"));
  if (bundles.empty()) {
    std::cout << "nothing to push — run `orvex decide` first.\n";
    return 0;
  }

  const HostedConfig config = hosted_config();
  const auto send = [&config](std::string_view method, std::string_view path, const Json& body) {
    if (auto reply = hosted_request(config, method, path, body); !reply) fail(reply.error());
  };
  for (const Json& bundle : bundles) {
    const Json* schema_member = member(bundle, "schema");
    const Json schema = schema_member ? *schema_member : Json(nullptr);
    send("POST", "/v1/schemas", Json{{"schema", schema}});

    std::size_t pushed = 0;
    if (const Json* decisions = member(bundle, "decisions"); decisions && decisions->is_array()) {
      for (const Json& decision : *decisions) {
        send("PUT", "/v1/decisions", decision_body(bundle, schema, decision, ctx.model));
        ++pushed;
      }
    }
    std::cout << "pushed " << pushed << " decision(s) for " << string_or(schema, "id", "") << " → global index ("
              << config.base_url << ")\n";
  }
  std::cout << "anyone can now:  orvex use --schema <id> --state <file>\n";
  return 0;
}

int publish_price(const Context& ctx) {
  const Schema schema = schema_from_args(ctx.args);
  const auto price_text = ctx.args.opt("price");
  const auto price = price_text ? parse_int64(*price_text) : std::nullopt;
  if (!price) fail("--price must be an integer (micros)");

  const Json body = request_or_fail(
      "POST", "/v1/listings", Json{{"model", ctx.model}, {"price_micros", *price}, {"schema_id", schema.id}});

  std::string shown = format_micros(*price);
  if (const Json* listing = member(body, "listing")) {
    if (const Json* listed = member(*listing, "price_micros")) {
      if (auto text = format_money(*listed)) shown = *text;
    }
  }
  std::cout << "listed " << schema.id << " at " << shown << " per recall\n";
  return 0;
}

int cmd_use(const Context& ctx) {
  const Schema schema = schema_from_args(ctx.args);
  const Json state = read_state(ctx.args.opt("state"));
  const std::string request_fingerprint = fingerprint(ctx.model, schema, state);

  Json request{{"fingerprint", request_fingerprint}, {"model", ctx.model}, {"schema_id", schema.id}};
  if (auto listing = ctx.args.opt("listing")) request["listing_id"] = *listing;
  const Json body = request_or_fail("POST", "/v1/recall", request);

  const Json* hit_member = member(body, "hit");
  const bool hit = hit_member && hit_member->is_boolean() && hit_member->get<bool>();
  if (ctx.args.flag("json")) {
    std::cout << compact(body) << "\n";
    return hit ? 0 : 3;
  }

  if (string_member(body, "error") == "payment_required") {
    const Json* listing = member(body, "listing");
    const Json no_listing = Json::object();
    const Json& offer = listing ? *listing : no_listing;
    std::cout << "payment required: " << money_member(offer, "price_micros") << "/recall  (pass --listing "
              << string_or(offer, "id", "") << ")\n";
    return 2;
  }

  if (!hit) {
    std::cout << "miss\n";
    return 3;
  }
  const Json* record = member(body, "record");
  if (record) store_recalled(ctx, schema, request_fingerprint, *record);
  const Json* answers = record ? member(*record, "answers") : nullptr;
  std::cout << "HIT  charged " << money_member(body, "charged_micros") << "\n"
            << compact(answers ? *answers : Json(nullptr)) << "\n";
  return 0;
}

int cmd_market(const Context&) {
  const Json body = request_or_fail("GET", "/v1/listings");
  const Json* listings = member(body, "listings");
  if (!listings || !listings->is_array() || listings->empty()) {
    std::cout << "no listings\n";
    return 0;
  }
  for (const Json& listing : *listings) {
    std::string id = string_or(listing, "schema_id", "");
    // Padded to the column width; a longer id is printed whole.
    const std::size_t length = character_count(id);
    if (length < kMarketIdWidth) id.append(kMarketIdWidth - length, ' ');
    std::cout << id << " " << money_member(listing, "price_micros") << "/recall  by "
              << string_or(listing, "publisher", "") << "  (" << compact(integer_or_zero(member(listing, "recalls")))
              << " recalls)\n";
  }
  return 0;
}

int cmd_usage(const Context&) {
  std::cout << compact(request_or_fail("GET", "/v1/usage")) << "\n";
  return 0;
}

int cmd_earnings(const Context&) {
  std::cout << compact(request_or_fail("GET", "/v1/earnings")) << "\n";
  return 0;
}

int cmd_wallet(const Context& ctx) {
  const auto& words = ctx.args.positional;
  if (words.size() >= 2 && words[1] == "deposit") {
    const auto amount = words.size() >= 3 ? parse_int64(words[2]) : std::nullopt;
    if (!amount) fail("usage: orvex wallet deposit <micros>");
    const Json body = request_or_fail("POST", "/v1/wallet/deposit", Json{{"micros", *amount}});
    std::cout << "balance " << money_member(body, "balance_micros") << "\n";
    return 0;
  }
  const Json body = request_or_fail("GET", "/v1/wallet");
  std::cout << string_or(body, "account", "?") << ": " << money_member(body, "balance_micros") << "\n";
  return 0;
}

}  // namespace orvex
