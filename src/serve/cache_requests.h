// What a request asks of the cache beyond its schema and state: the members
// max_age, refresh and no_store, and the request header Cache-Control
// (max-age=N, no-cache, no-store, only-if-cached); and POST /forget. Private
// to the serve module.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "decide/policy.h"
#include "serve/auth.h"
#include "shared/tier.h"
#include "store/ledger.h"
#include "util/json.h"

namespace orvex {

struct RequestPolicy {
  CachePolicy cache;
  bool only_if_cached = false;  // a decide answered as a recall
  // Whether anything differs from the plain operations.
  bool applies() const { return cache.max_age || cache.refresh || cache.no_store; }
};

// The policy of a request whose body is `body` (any JSON value; members are
// read only from an object), under the schema's own max_age. Else the 400
// message, naming the member, the header or the schema.
std::expected<RequestPolicy, std::string> read_request_policy(const Json& body, const HeaderList& headers,
                                                              const Schema& schema);

// POST /forget with {"fingerprint"} or {"schema", "state", "model"}: the
// status and body to answer with ({"forgot": N}, or {"error": ...} with 400).
struct ForgetAnswer {
  int status = 200;
  Json body;
};
// `resolve` turns the body's "schema" member into a schema or the 400 message.
ForgetAnswer forget_request(std::string_view body_bytes, Ledger& ledger, SharedTier* shared,
                            const std::string& default_model,
                            const std::function<std::expected<Schema, std::string>(const Json&)>& resolve);

}  // namespace orvex
