// The serving loop: the one thread that uses the server's ledger. It takes
// the requests the listener's connection threads queue (RequestQueue::submit
// blocks each of them until its reply is handed out) and the results of the
// model calls, which run on threads of their own (serve/model_calls.h), and
// answers them. Private to the serve module; the listener (serve/http/) only
// queues.
#pragma once

#include <cstddef>

#include "serve/request_queue.h"
#include "serve/routes.h"

namespace orvex {

// Answers the queued requests until the queue closes and every model call
// is back, all those waiting at a time: the hits among them go into the
// ledger in one change (HitBatch), before any of their replies is handed
// out. At most `backend_calls` model calls run at once.
void serving_loop(RequestQueue& queue, ApiContext& context, std::size_t backend_calls = kDefaultBackendCalls);

}  // namespace orvex
