// use: recall a decision from the hosted catalogue, and keep it locally.
#include <chrono>
#include <iostream>
#include <string>

#include "canon/fingerprint.h"
#include "commons/quotes.h"
#include "decide/freshness.h"
#include "main/cache_policy.h"
#include "main/catalogue.h"
#include "main/commands.h"
#include "store/ledger.h"
#include "store/received_record.h"
#include "store/record.h"

namespace orvex {
namespace {

// Keeps a recalled decision in the local ledger, so recall and decide answer
// the same request from the cache from now on.
void store_recalled(const Context& ctx, const Schema& schema, const std::string& fingerprint, const Json& record) {
  DecisionRecord stored = received_record(record, fingerprint, configured_model(ctx), schema, "commons");
  stored.publisher = string_member(record, "publisher");
  if (auto fits = check_answers_depth(stored.answers); !fits) fail("the service's record: " + fits.error());

  Ledger ledger = Ledger::open(ctx.config.data_dir);
  ledger.put_schema(schema.document);
  // The recall was answered (and may have been paid for): the answer is
  // still given when the ledger cannot keep it.
  if (const Kept kept = ledger.put(std::move(stored)); !kept.written) {
    std::cerr << "orvex: warning: decision not kept: " << kept.what() << '\n';
  }
}

// The most the buyer agreed to pay for this recall: --max-price when given,
// else, for a listing, the price its last payment requirement quoted;
// nothing when no listing is named (nothing is charged then).
std::optional<std::int64_t> price_ceiling(const Context& ctx, const std::optional<std::string>& listing) {
  if (ctx.args.flag("max-price")) {
    const auto text = ctx.args.opt("max-price");
    const auto micros = text ? parse_int64(*text) : std::nullopt;
    if (!micros || *micros < 0) fail("--max-price must be a whole number of micros, 0 or more");
    return micros;
  }
  if (!listing) return std::nullopt;
  if (auto quoted = quoted_price(ctx.config.data_dir, ctx.config.hosted.base_url, *listing)) return quoted;
  fail("no price seen yet for listing " + *listing + " — run the same `orvex use` without --listing to see it, or " +
       "pass --max-price <micros> (the most you will pay per recall)");
}

// A payment requirement's price for its listing, kept as the most a later
// recall from that listing may be charged.
void keep_quoted_price(const Context& ctx, const Json& body) {
  const Json* listing = member(body, "listing");
  if (listing == nullptr) return;
  const auto id = string_member(*listing, "id");
  const auto price = int64_member(*listing, "price_micros");
  if (!id || id->empty() || !price) return;
  if (auto kept = keep_quote(ctx.config.data_dir, ctx.config.hosted.base_url, *id, *price); !kept) {
    std::cout.flush();
    std::cerr << "orvex: warning: the quoted price was not kept: " << kept.error() << "\n";
  }
}

// Why a recall that already named its listing was still refused: the price
// is above the most the buyer allowed, or the wallet holds too little (the
// option the buyer already gave is no help).
std::string what_is_missing(const Json& body, const Json& offer, const std::optional<std::int64_t>& ceiling) {
  const auto price = int64_member(offer, "price_micros");
  if (ceiling && price && *price > *ceiling) {
    return "more than the " + format_micros(*ceiling) + " you allowed — pass --max-price <micros> to pay it";
  }
  const std::string holds =
      member(body, "balance_micros") ? "your wallet holds " + money_member(body, "balance_micros")
                                     : "your wallet holds too little";
  return holds + " — top it up with `orvex wallet deposit <micros>`";
}

// Whether a hit's record is too old for the limit by its created_at: a
// catalogue that does not know the limit answers without a time, or with an
// old one, and such an answer must not reach the user as fresh. The age is
// taken at `asked_at`, the whole second before the request was sent, which
// is no later than the catalogue's own moment of judging it (it keeps whole
// seconds): a record it found within the limit is never refused here.
bool stale_record(const Json* record, const std::optional<MaxAge>& limit,
                  std::chrono::system_clock::time_point asked_at) {
  if (!limit) return false;
  DecisionRecord dated;
  if (record != nullptr) dated.created_at = string_member(*record, "created_at").value_or("");
  return is_stale(dated, limit, asked_at);
}

}  // namespace

int cmd_use(const Context& ctx) {
  (void)configured_model(ctx);  // a model that cannot be used fails before any work
  const Schema schema = schema_from_args(ctx.args, ctx.config.data_dir);
  const Json state = read_state(ctx.args.opt("state"));
  const std::string request_fingerprint = fingerprint(configured_model(ctx), schema, state);

  const std::optional<MaxAge> max_age = cache_policy_from_args(ctx.args, schema).max_age;
  const auto listing_id = ctx.args.opt("listing");
  const auto ceiling = price_ceiling(ctx, listing_id);

  Json request{{"fingerprint", request_fingerprint}, {"model", configured_model(ctx)}, {"schema_id", schema.id}};
  if (listing_id) request["listing_id"] = *listing_id;
  if (ceiling) request["max_price_micros"] = *ceiling;
  // The catalogue skips records older than this, so none is charged for.
  if (max_age) request["max_age_seconds"] = max_age->count();
  const auto asked_at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // A recall can be charged: one key for this request, so a service that
  // sees it twice charges it once.
  auto reply = hosted_request(ctx.config.hosted, "POST", "/v1/recall", request,
                              {.idempotency_key = new_idempotency_key()});
  if (!reply) fail(reply.error());
  const Json& body = reply->body;
  if (reply->status == 402) keep_quoted_price(ctx, body);

  const Json* hit_member = member(body, "hit");
  const bool answered = hit_member && hit_member->is_boolean() && hit_member->get<bool>();
  const bool stale = answered && stale_record(member(body, "record"), max_age, asked_at);
  const bool hit = answered && !stale;
  if (ctx.args.flag("json")) {
    if (!stale) {
      std::cout << compact(body) << "\n";
    } else {
      Json marked = body;
      marked["stale"] = true;  // answered, but older than the limit: a miss here
      std::cout << compact(marked) << "\n";
    }
    return hit ? kExitSuccess : kExitMiss;
  }

  if (string_member(body, "error") == "payment_required") {
    const Json* listing = member(body, "listing");
    const Json no_listing = Json::object();
    const Json& offer = listing ? *listing : no_listing;
    std::cout << "payment required: " << money_member(offer, "price_micros") << "/recall  ("
              << (listing_id ? what_is_missing(body, offer, ceiling) : "pass --listing " + string_or(offer, "id", ""))
              << ")\n";
    return kExitFailure;
  }

  if (!hit) {
    std::cout << "miss\n";
    if (stale) {
      std::cout.flush();
      std::cerr << "orvex: warning: the catalogue answered with a record older than the freshness limit (charged "
                << money_member(body, "charged_micros") << "); it was not kept\n";
    }
    return kExitMiss;
  }
  const Json* record = member(body, "record");
  if (record) store_recalled(ctx, schema, request_fingerprint, *record);
  const Json* answers = record ? member(*record, "answers") : nullptr;
  std::cout << "HIT  charged " << money_member(body, "charged_micros") << "\n"
            << compact(answers ? *answers : Json(nullptr)) << "\n";
  return kExitSuccess;
}

}  // namespace orvex
