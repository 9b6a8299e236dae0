// The server's operations on what a request asks of the cache: a decide or
// recall under a freshness limit, a refresh or do-not-store, and POST
// /forget. Private to the serve module; run on the serving loop's thread.
#pragma once

#include "serve/operations.h"

namespace orvex {

// POST /recall under a freshness limit: a stale answer is a miss (with
// "stale": true), and the shared tier's copy is judged by its own time.
ApiReply recall_under_policy(const DecisionRequest& request, ApiContext& context);

// POST /decide with a freshness limit, a refresh or do-not-store. The model
// is asked on a call thread when the loop has them, as for a plain decide
// (without the shared tier's claim: the tier is only looked at).
ApiReply decide_under_policy(const DecisionRequest& request, ApiContext& context);

// POST /forget with {"fingerprint"} or {"schema", "state", "model"}: {"forgot": N}.
ApiReply forget_operation(const ApiRequest& request, ApiContext& context);

}  // namespace orvex
