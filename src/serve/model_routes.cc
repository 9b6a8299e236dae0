// POST /v1/decide and POST /v1/mainvane: the two protocols the backends speak
// to models, answered in front of the model, so that an application that
// calls its model over HTTP points that URL here instead.
//
// A request names its schema (X-Orvex-Schema) or is matched to the one known
// schema whose questions are its questions; its model (X-Orvex-Model, else
// the hosted request's `model`, else the server's default) and its `state`
// then make the fingerprint, as for POST /decide. A hit is answered from the
// ledger as the model would have answered; a miss goes up to the model as
// it came (Authorization included, which is never kept or shown), its reply
// comes back as it came and, below 400, is stored as decide stores that
// backend's reply. A request the cache cannot place (no schema, a body that
// is not JSON, questions that are not an object) is relayed untouched.
// Every reply says which of the three it was in X-Orvex-Cache.
#include <chrono>

#include "backends/relay.h"
#include "serve/hit_batch.h"
#include "serve/model_calls.h"
#include "serve/cache_requests.h"
#include "shared/forget.h"
#include "serve/operations.h"
#include "util/text.h"

namespace orvex {
namespace {

constexpr std::string_view kCacheHeader = "X-Orvex-Cache";
constexpr std::string_view kFingerprintHeader = "X-Orvex-Fingerprint";
// The marks of the servers a relayed request passed through, comma-separated.
constexpr std::string_view kViaHeader = "X-Orvex-Via";

bool passed_through(const std::string& via, const std::string& mark) {
  std::string_view rest = via;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (trim_ascii(rest.substr(0, comma)) == mark) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

// What a relayed request is: where it goes and what it carries.
struct Upstream {
  ModelProtocol protocol;
  std::string url;
  std::optional<std::chrono::milliseconds> timeout;
};

Upstream upstream_of(ModelProtocol protocol, const BackendSettings& backend) {
  return Upstream{protocol, protocol == ModelProtocol::local ? backend.local_url : backend.zarn_url, backend.timeout};
}

std::string_view backend_name(ModelProtocol protocol) { return protocol == ModelProtocol::local ? "local" : "zarn"; }

RelayRequest relay_request(const ApiRequest& request, const Upstream& upstream, const std::string& mark) {
  RelayRequest relayed{.url = upstream.url, .body = request.body, .timeout = upstream.timeout};
  relayed.headers.emplace_back("Content-Type",
                               header_value(request.headers, "Content-Type").value_or("application/json"));
  // The model's own credential, exactly as the client sent it.
  if (auto authorization = header_value(request.headers, "Authorization")) {
    relayed.headers.emplace_back("Authorization", std::move(*authorization));
  }
  const auto via = header_value(request.headers, kViaHeader);
  relayed.headers.emplace_back(std::string(kViaHeader), via && !via->empty() ? *via + ", " + mark : mark);
  return relayed;
}

void mark_reply(ApiReply& reply, std::string_view cache, const std::string* fingerprint) {
  reply.headers.emplace_back(std::string(kCacheHeader), std::string(cache));
  if (fingerprint) reply.headers.emplace_back(std::string(kFingerprintHeader), *fingerprint);
  reply.headers.emplace_back("Access-Control-Expose-Headers", "X-Orvex-Cache, X-Orvex-Fingerprint");
}

ApiReply marked(ApiReply reply, std::string_view cache, const std::string* fingerprint = nullptr) {
  mark_reply(reply, cache, fingerprint);
  return reply;
}

// The model's reply as it came.
ApiReply relayed_reply(const RelayReply& reply) {
  ApiReply out{reply.status, reply.body};
  out.content_type = reply.content_type.value_or("application/json");
  return out;
}

// A model that could not be reached: 502 (504 past the time-out), named as
// the backend of the route names itself.
ApiReply unreachable(ModelProtocol protocol, const BackendFailure& failure,
                     std::optional<std::chrono::milliseconds> timeout) {
  if (failure.timed_out && timeout) return error_reply(504, timeout_message(backend_name(protocol), *timeout));
  if (protocol == ModelProtocol::local) return error_reply(502, local_failure(failure.message));
  return error_reply(502, "zarn backend: " + failure.message);
}

// The answer the model would have given, from the stored record.
ApiReply hit_reply(ModelProtocol protocol, const DecideOutcome& outcome) {
  Json body{{"answers", outcome.answers}};
  if (protocol == ModelProtocol::hosted) body["model"] = outcome.source;
  ApiReply reply = json_reply(200, body);
  mark_reply(reply, "hit", &outcome.fingerprint);
  return reply;
}

// The known schema whose questions are the request's: for the hosted
// protocol, whose question request objects are. Several: the lowest id
// (each id comes at its highest version).
std::optional<Schema> matching_schema(const Json& questions, ModelProtocol protocol, ApiContext& context) {
  const Schema* best = nullptr;
  for (const Schema* schema : context.schemas.looked(context.service.data_dir)) {
    const Json* asked = member(schema->document, "questions");
    const bool same = protocol == ModelProtocol::local ? asked != nullptr && *asked == questions
                                                       : zarn_questions(schema->document) == questions;
    if (same && (best == nullptr || schema->id < best->id)) best = schema;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Relays the request untouched, on a call thread when there are some.
ApiReply bypass(const ApiRequest& request, const Upstream& upstream, ApiContext& context) {
  if (context.metrics) context.metrics->count_model_route_bypass();
  const RelayRequest relayed = relay_request(request, upstream, context.relay_mark);
  const auto answer = [upstream](const std::expected<RelayReply, BackendFailure>& reply) {
    return marked(reply ? relayed_reply(*reply) : unreachable(upstream.protocol, reply.error(), upstream.timeout),
                  "bypass");
  };
  if (!context.calls) return answer(relay_to_model(relayed));
  // Nothing is cached, so nothing is shared: a key of its own.
  static std::uint64_t bypasses = 0;
  context.calls->start("bypass " + std::to_string(++bypasses), std::move(*context.job), [relayed, answer] {
    auto reply = relay_to_model(relayed);
    return ModelCalls::Finish([reply = std::move(reply), answer](ApiContext&) { return answer(reply); });
  });
  return answer_later(context);
}

// What a miss's call brought: the model's reply, or another machine's
// decision the shared tier gave meanwhile.
struct RelayAnswer {
  std::expected<RelayReply, BackendFailure> relayed = std::unexpected(BackendFailure{});
  std::optional<DecisionRecord> peer;
};

// On a call thread: waits for another machine's answer when it holds the
// claim on the decision in the shared tier, else relays.
RelayAnswer relay_once(const PendingDecision& pending, const RelayRequest& request, const BackendSettings& backend,
                       SharedTier* tier) {
  if (auto peer = wait_for_peer(pending, backend, tier)) return RelayAnswer{.peer = std::move(peer)};
  return RelayAnswer{.relayed = relay_to_model(request)};
}

// The reply for a miss whose relayed call came back, and what is stored:
// nothing when the request asked not to store (the reply goes back as it came).
ApiReply finish_miss(PendingDecision pending, const RelayAnswer& answer, const Upstream& upstream, bool store,
                     ApiContext& context) {
  const std::string fingerprint = pending.fingerprint;
  count_outcome(context.metrics, pending.schema.id, false, pending.shared);
  if (answer.peer) {
    const DecideOutcome outcome = finish_from_peer(context.ledger, std::move(pending), *answer.peer);
    return hit_reply(upstream.protocol, outcome);
  }
  const auto& relayed = answer.relayed;
  // A miss that is not stored took no claim in the shared tier, so it has none to give up.
  if (store && (!relayed || relayed->status >= 400)) abandon_decision(pending, context.shared);
  if (!relayed) return marked(unreachable(upstream.protocol, relayed.error(), upstream.timeout), "miss", &fingerprint);
  // Below 400 with a JSON body, the answers are stored as decide stores them;
  // anything else goes back as it came, with nothing stored.
  if (store && relayed->status < 400) {
    if (auto body = parse_json(relayed->body)) {
      BackendReply reply =
          upstream.protocol == ModelProtocol::local ? local_reply_from(std::move(*body)) : zarn_reply_from(*body);
      (void)finish_decision(context.ledger, std::move(pending), std::move(reply), context.shared);
    }
  }
  return marked(relayed_reply(*relayed), "miss", &fingerprint);
}

}  // namespace

ApiReply model_route_operation(const ApiRequest& request, ModelProtocol protocol, ApiContext& context) {
  const Upstream upstream = upstream_of(protocol, context.service.backend);
  if (passed_through(header_value(request.headers, kViaHeader).value_or(""), context.relay_mark)) {
    return marked(error_reply(508, "this request came back to the server that relayed it: the " +
                                       std::string(protocol == ModelProtocol::local ? "ORVEX_LOCAL_URL"
                                                                                    : "ORVEX_ZARN_URL") +
                                       " it was sent to leads back here"),
                  "bypass");
  }

  // The cache does not judge a protocol it only relays: a body it cannot read goes up untouched.
  const std::string_view text = is_valid_utf8(request.body) ? std::string_view(request.body) : std::string_view();
  auto body = parse_json(text);
  const Json* questions = body ? member(*body, "questions") : nullptr;
  if (!questions || !questions->is_object()) return bypass(request, upstream, context);

  std::optional<Schema> schema;
  if (const auto named = header_value(request.headers, "X-Orvex-Schema")) {
    auto resolved = resolve_for_request(std::string(trim_ascii(*named)), context);
    if (!resolved) return marked(error_reply(400, resolved.error()), "bypass");
    schema = std::move(*resolved);
  } else {
    schema = matching_schema(*questions, protocol, context);
  }
  if (!schema) return bypass(request, upstream, context);

  std::string model = context.service.default_model;
  if (const auto named = header_value(request.headers, "X-Orvex-Model")) {
    model = *named;
  } else if (protocol == ModelProtocol::hosted) {
    model = string_member(*body, "model").value_or(model);
  }
  // A model name is one line of the fingerprint input.
  if (model.find('\n') != std::string::npos || !is_valid_utf8(model)) {
    return marked(error_reply(400, "the model name may not contain a line feed"), "bypass");
  }
  const Json* state_member = member(*body, "state");
  Json state = state_member ? *state_member : Json(nullptr);

  // Cache-Control (the header only: the body is the model's): max-age, no-cache and no-store.
  auto policy = read_request_policy(Json(), request.headers, *schema);
  if (!policy) return marked(error_reply(400, policy.error()), "bypass");
  LocalRecall found = look_up_locally(context.ledger, *schema, state, model);
  if (!found.record && context.batch) {
    // A copy from the shared tier that an earlier request of the batch took.
    if (const DecisionRecord* received = context.batch->received(found.fingerprint)) found.record = *received;
  }
  const bool passed_over = apply_policy_to_lookup(found, policy->cache) || policy->cache.refresh;
  if (found.record) {
    const std::string key = found.fingerprint;
    DecideOutcome outcome = uncounted_local_hit(std::move(found));
    count_outcome(context.metrics, schema->id, true, SharedLookup::not_asked);
    if (context.batch) {
      context.batch->defer(key);
    } else if (const Kept kept = context.ledger.record_hit(key); !kept.written) {
      return marked(hit_not_recorded(kept), "hit", &key);
    }
    return hit_reply(protocol, outcome);
  }
  if (context.calls && context.calls->in_flight(found.fingerprint)) {
    context.calls->wait(found.fingerprint, std::move(*context.job));
    return answer_later(context);
  }
  // The miss and schema lines come after the hits answered before them.
  if (context.batch) context.batch->flush();
  const bool store = !policy->cache.no_store;
  PendingDecision pending;
  if (store) {
    // An answer passed over for its age or a refresh is not taken from the shared tier either.
    auto step = start_decision(context.ledger, *schema, std::move(state), model, std::move(found),
                               passed_over || policy->cache.max_age ? nullptr : context.shared,
                               context.service.backend);
    if (auto* answered = std::get_if<DecideOutcome>(&step)) {  // from the shared tier
      count_outcome(context.metrics, schema->id, true, answered->shared);
      return hit_reply(protocol, *answered);
    }
    pending = std::move(std::get<PendingDecision>(step));
  } else {
    // Not to be stored: the miss is counted and nothing else is registered or claimed, as for /decide.
    auto step = start_decision_with_policy(context.ledger, *schema, std::move(state), model, std::move(found),
                                           policy->cache, context.shared);
    if (auto* answered = std::get_if<PolicyOutcome>(&step)) {  // from the shared tier
      count_outcome(context.metrics, schema->id, true, answered->outcome.shared);
      return hit_reply(protocol, answered->outcome);
    }
    pending = std::move(std::get<PolicyPending>(step).pending);
  }
  // The answer passed over is the shared tier's too: it goes, so that the new one takes its place there
  // (an answer not stored takes no place, so the tier's copy stays).
  if (store && passed_over && context.shared) {
    const std::string replaced[] = {pending.fingerprint};
    (void)delete_shared_decisions(context.shared->settings(), replaced);
  }
  const RelayRequest relayed = relay_request(request, upstream, context.relay_mark);
  ServeMetrics* metrics = context.metrics;
  const BackendSettings& backend = context.service.backend;
  const auto failed = [](const RelayAnswer& answer) {
    return !answer.peer && (!answer.relayed || answer.relayed->status >= 400);
  };
  if (!context.calls) {
    const auto started = std::chrono::steady_clock::now();
    RelayAnswer answer = relay_once(pending, relayed, backend, context.shared);
    if (metrics && !answer.peer) metrics->count_backend_call(std::chrono::steady_clock::now() - started, failed(answer));
    return finish_miss(std::move(pending), answer, upstream, store, context);
  }
  const std::string key = pending.fingerprint;
  const std::optional<SharedSettings> shared = context.shared ? context.service.shared : std::nullopt;
  context.calls->start(key, std::move(*context.job),
                       [pending = std::move(pending), relayed, upstream, metrics, backend, shared, failed,
                        store]() mutable {
                         const auto started = std::chrono::steady_clock::now();
                         RelayAnswer answer = relay_once(
                             pending, relayed, backend,
                             pending.claimed_elsewhere ? call_thread_tier(shared, metrics) : nullptr);
                         const auto took = std::chrono::steady_clock::now() - started;
                         return ModelCalls::Finish([pending = std::move(pending), answer = std::move(answer), upstream,
                                                    metrics, took, failed, store](ApiContext& loop) mutable {
                           if (metrics && !answer.peer) metrics->count_backend_call(took, failed(answer));
                           return finish_miss(std::move(pending), answer, upstream, store, loop);
                         });
                       });
  return answer_later(context);
}

}  // namespace orvex
