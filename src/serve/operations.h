// The operations behind the route table, each in a file of its own, and the
// pieces they share. Private to the serve module; run on the serving loop's
// thread (a model is asked on a call thread, see serve/model_calls.h).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "decide/decide.h"
#include "serve/cache_requests.h"
#include "serve/routes.h"

namespace orvex {

// What POST /decide and POST /recall take from the body: the schema, the
// state and the model, or the 400 answer that ends the request.
struct DecisionRequest {
  Schema schema;
  Json state;
  std::string model;
  RequestPolicy policy;  // max_age, refresh, no_store and Cache-Control
};
std::expected<DecisionRequest, ApiReply> read_decision_request(std::string_view body_bytes, ApiContext& context,
                                                               const HeaderList& headers = {});

// The schema a reference names, resolved as `--schema` is (reusing the
// batch's look at the schema files while one is answered).
std::expected<Schema, std::string> resolve_for_request(const std::string& reference, ApiContext& context);

// A request body's "schema" member: a registered schema id resolved as above,
// an inline schema object validated; absent or of another type, the 400
// message saying it is required.
std::expected<Schema, std::string> schema_of_request(const Json* schema_value, ApiContext& context);

ApiReply json_reply(int status, const Json& body);

// What a decision shows of the cache: a hit or a miss for its schema, and
// what the shared tier gave when it was asked.
void count_outcome(ServeMetrics* metrics, const std::string& schema_id, bool cached, SharedLookup shared);

// POST /decide: answered from the ledger, else the model is asked (on a call
// thread when the loop has them: the reply then comes later).
ApiReply decide_operation(const DecisionRequest& request, ApiContext& context);

// The reply for a decision whose model call came back as `reply`, and every
// ledger change that goes with it; the status of a failed call is 504 when
// the time-out cut it off, else 502.
ApiReply finish_decide(PendingDecision pending, std::expected<ModelAnswer, BackendFailure> answer,
                       ApiContext& context);

// The shared tier of the call thread running this (one connection per
// thread); nothing without a shared tier.
SharedTier* call_thread_tier(const std::optional<SharedSettings>& settings, ServeMetrics* metrics);

// Hands the job being answered to a model call for `key`, or to the call
// already out for it; the reply that says so.
ApiReply answer_later(ApiContext& context);

// The model's own protocols: POST /v1/decide speaks the local model
// server's, POST /v1/mainvane the hosted API's (serve/model_routes.cc).
enum class ModelProtocol { local, hosted };
ApiReply model_route_operation(const ApiRequest& request, ModelProtocol protocol, ApiContext& context);

}  // namespace orvex
