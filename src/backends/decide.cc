/*
 * Answers a decision from the cheapest place that has it: the local ledger, then the shared tier
 * if one is given, then a backend. The fingerprint of model, schema and canonical state is the key
 * throughout. decide_cached goes through all three and stores what the backend says; the recall
 * functions stop after the shared tier and are split so that a caller can look first and count
 * later. Each lookup that is carried through is counted as a hit or a miss, and the order of those
 * ledger writes matters.
 */
#include "backends/decide.h"

#include <algorithm>

#include "backends/backends.h"
#include "canon/canon.h"
#include "canon/fingerprint.h"
#include "shared/local_copy.h"

namespace orvex {
namespace {

// The record for a decision whose canonical state is already known, so that
// the fingerprint and the preview come from one canonicalisation.
DecisionRecord record_from_canonical(std::string_view model, const Schema& schema, std::string_view canonical,
                                     Json answers, std::string source) {
  DecisionRecord record;
  record.fingerprint = fingerprint_of_canonical(model, schema, canonical);
  record.model = std::string(model);
  record.schema_id = schema.id;
  record.schema_version = schema.version;
  // Read from the answers before the next line moves them away.
  record.confidence = overall_confidence(answers);
  record.answers = std::move(answers);
  record.source = std::move(source);
  record.created_at = utc_timestamp();
  record.hits = 0;
  record.state_preview = preview_of_canonical(canonical);
  return record;
}

}  // namespace

std::optional<double> overall_confidence(const Json& answers) {
  if (!answers.is_object()) return std::nullopt;
  std::optional<double> lowest;
  for (const auto& answer : answers) {
    if (!answer.is_object()) continue;
    if (const auto confidence = number_member(answer, "confidence")) {
      lowest = lowest ? std::min(*lowest, *confidence) : *confidence;
    }
  }
  return lowest;
}

// For callers that hold only the raw state; it canonicalises the state and then builds the record
// just as decide_cached does.
DecisionRecord fresh_record(std::string_view model, const Schema& schema, const Json& state, Json answers,
                            std::string source) {
  return record_from_canonical(model, schema, canonical_state(schema, state), std::move(answers), std::move(source));
}

std::expected<BackendReply, std::string> ask_backend(const Schema& schema, const Json& state,
                                                     const BackendSettings& backend) {
  if (backend.name == "mock") return backends::ask_mock(schema.document);
  if (backend.name == "zarn") return backends::ask_zarn(schema.document, state, backend);
  return backends::ask_local(schema.document, state, backend.local_url);
}

// Counts neither a hit nor a miss, so the result has to go on to finish_recall, or the caller has
// to record the hit itself.
LocalRecall look_up_locally(Ledger& ledger, const Schema& schema, const Json& state, std::string_view model) {
  Fingerprint key = fingerprint(model, schema, state);
  auto record = ledger.lookup(key);
  return LocalRecall{std::move(key), std::move(record)};
}

// Takes the recall by value and moves its strings and answers out. It dereferences the record
// without a test, so a recall that found nothing must not be passed in.
DecideOutcome uncounted_local_hit(LocalRecall found) {
  return DecideOutcome{.confidence = found.record->confidence,
                       .fingerprint = std::move(found.fingerprint),
                       .source = std::move(found.record->source),
                       .answers = std::move(found.record->answers),
                       .cached = true};
}

// Ends in exactly one of three ways: a local hit, a shared hit or a miss. The shared tier is asked
// only after a local miss, and a null pointer skips it.
DecideOutcome finish_recall(Ledger& ledger, const Schema& schema, std::string_view model, LocalRecall found,
                            SharedTier* shared) {
  if (found.record) {
    // Has to come before the next line, which moves the fingerprint out of the recall.
    ledger.record_hit(found.fingerprint);
    return uncounted_local_hit(std::move(found));
  }
  if (shared) {
    // A shared hit is counted where it is copied into the ledger.
    found.record = take_shared_hit(*shared, ledger, schema, model, found.fingerprint);
    if (found.record) {
      DecideOutcome outcome = uncounted_local_hit(std::move(found));
      // uncounted_local_hit leaves this at not_asked, so the shared origin is set afterwards.
      outcome.shared = SharedLookup::hit;
      return outcome;
    }
  }
  // Reached only when neither place had the record, so a shared hit is not also counted as a miss.
  ledger.record_miss();
  return DecideOutcome{.fingerprint = std::move(found.fingerprint),
                       .answers = Json(nullptr),
                       .shared = shared ? SharedLookup::miss : SharedLookup::not_asked};
}

DecideOutcome recall_cached(Ledger& ledger, const Schema& schema, const Json& state, std::string_view model,
                            SharedTier* shared) {
  return finish_recall(ledger, schema, model, look_up_locally(ledger, schema, state, model), shared);
}

Json outcome_json(const DecideOutcome& outcome, unsigned members) {
  // Each member is one bit, so a mask of answers (1) and confidence (4) is 5 and gives an object
  // with just those two.
  const auto has = [members](OutcomeMember member) { return (members & static_cast<unsigned>(member)) != 0; };
  Json out = Json::object();
  if (has(OutcomeMember::answers)) out["answers"] = outcome.answers;
  if (has(OutcomeMember::cached)) out["cached"] = outcome.cached;
  if (has(OutcomeMember::confidence)) out["confidence"] = outcome.confidence ? Json(*outcome.confidence) : Json(nullptr);
  if (has(OutcomeMember::fingerprint)) out["fingerprint"] = outcome.fingerprint;
  if (has(OutcomeMember::hit)) out["hit"] = outcome.cached;
  if (has(OutcomeMember::source)) out["source"] = outcome.source;
  return out;
}

// Returns early on a hit; otherwise it asks the backend, checks the reply, stores it and offers it
// to the shared tier, in that order. Backend settings are not part of the key, so a decision
// stored for the same model is found whichever backend gave it.
std::expected<DecideOutcome, std::string> decide_cached(Ledger& ledger, const Schema& schema, const Json& state,
                                                        std::string_view model, const BackendSettings& backend,
                                                        SharedTier* shared) {
  // Canonicalised once here and used again for the new record, so the key looked up and the
  // fingerprint stored come from the same text.
  const std::string canonical = canonical_state(schema, state);
  const Fingerprint key = fingerprint_of_canonical(model, schema, canonical);

  auto record = ledger.lookup(key);
  SharedLookup shared_lookup = SharedLookup::not_asked;
  if (record) {
    ledger.record_hit(key);
  } else if (shared) {
    record = take_shared_hit(*shared, ledger, schema, model, key);
    // Stays not_asked after a local hit, which tells that case apart from a shared miss.
    shared_lookup = record ? SharedLookup::hit : SharedLookup::miss;
  }
  // Local and shared hits meet here, both already counted.
  if (record) {
    return DecideOutcome{.confidence = record->confidence,
                         .fingerprint = key,
                         .source = std::move(record->source),
                         .answers = std::move(record->answers),
                         .cached = true,
                         .shared = shared_lookup};
  }

  // Counted and registered before the backend is asked, so both stay when it fails.
  ledger.record_miss();
  ledger.put_schema(schema.document);

  auto reply = ask_backend(schema, state, backend);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // An answer the ledger could not read back is refused rather than stored.
  if (auto fits = check_answers_depth(reply->answers); !fits) {
    return std::unexpected(reply->source + " backend: " + fits.error());
  }

  DecisionRecord fresh = record_from_canonical(model, schema, canonical, std::move(reply->answers),
                                               std::move(reply->source));
  // The local ledger is written before the shared tier is offered anything, so the decision is
  // already kept here when sharing starts.
  Kept kept = ledger.put(fresh);
  // Another machine's answer, written first, is the one this machine keeps too.
  if (shared) {
    if (auto winner = share_new_decision(*shared, ledger, schema, fresh)) fresh = std::move(*winner);
  }
  // cached stays false even when another machine's answer replaced the new one, because the
  // backend was asked. Confidence, source and answers are all read from the same record, so they
  // agree.
  return DecideOutcome{.confidence = fresh.confidence,
                       .fingerprint = key,
                       .source = std::move(fresh.source),
                       .answers = std::move(fresh.answers),
                       .cached = false,
                       .shared = shared_lookup,
                       .kept = std::move(kept)};
}

}  // namespace orvex
