// use: recall a decision from the hosted catalogue, and keep it locally.
#include <iostream>
#include <string>

#include "canon/fingerprint.h"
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

}  // namespace

int cmd_use(const Context& ctx) {
  (void)configured_model(ctx);  // a model that cannot be used fails before any work
  const Schema schema = schema_from_args(ctx.args, ctx.config.data_dir);
  const Json state = read_state(ctx.args.opt("state"));
  const std::string request_fingerprint = fingerprint(configured_model(ctx), schema, state);

  Json request{{"fingerprint", request_fingerprint}, {"model", configured_model(ctx)}, {"schema_id", schema.id}};
  if (auto listing = ctx.args.opt("listing")) request["listing_id"] = *listing;
  const Json body = request_or_fail(ctx.config.hosted, "POST", "/v1/recall", request);

  const Json* hit_member = member(body, "hit");
  const bool hit = hit_member && hit_member->is_boolean() && hit_member->get<bool>();
  if (ctx.args.flag("json")) {
    std::cout << compact(body) << "\n";
    return hit ? kExitSuccess : kExitMiss;
  }

  if (string_member(body, "error") == "payment_required") {
    const Json* listing = member(body, "listing");
    const Json no_listing = Json::object();
    const Json& offer = listing ? *listing : no_listing;
    std::cout << "payment required: " << money_member(offer, "price_micros") << "/recall  (pass --listing "
              << string_or(offer, "id", "") << ")\n";
    return kExitFailure;
  }

  if (!hit) {
    std::cout << "miss\n";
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
