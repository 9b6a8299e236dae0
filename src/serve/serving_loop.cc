#include "serve/serving_loop.h"

#include <chrono>
#include <deque>

#include "serve/hit_batch.h"
#include "serve/reply_courier.h"
#include "store/ledger.h"

namespace orvex {
namespace {

// While a rewrite of the ledger is written beside the loop, the loop looks
// this often, when no request comes, whether it is done, so that it is taken
// in without waiting for the next change.
constexpr std::chrono::milliseconds kRewriteLook{100};

// Every queued job; while a rewrite is under way, an idle wait takes it in
// once it is written, and while lines are kept in memory (a full disk), it
// writes them once there is room.
std::deque<RequestQueue::Job> next_jobs(RequestQueue& queue, Ledger& ledger, ServeMetrics* metrics) {
  while (ledger.rewriting() || ledger.keeping()) {
    bool timed_out = false;
    auto jobs = queue.take_all_within(kRewriteLook, timed_out);
    if (!timed_out) return jobs;
    if (ledger.keeping()) (void)ledger.flush_kept();
    ledger.finish_rewrite(/*wait=*/false);
    if (metrics) metrics->watch_rewrite(ledger);
  }
  return queue.take_all();
}

ApiReply answer_safely(const ApiRequest& request, ApiContext& context) {
  try {
    return answer(request, context);
  } catch (...) {
    // A fault in one request must not take the server down with it.
    return error_reply(500, "internal error");
  }
}

}  // namespace

// Answers the queued requests until the queue closes, all those waiting at
// a time: the hits among them go into the ledger in one change (HitBatch),
// before any of their replies is handed out.
void serving_loop(RequestQueue& queue, ApiContext& context) {
  ReplyCourier courier;
  HitBatch batch(context.ledger, [&context, &courier](RequestQueue::Job& job, ApiReply reply) {
    if (context.metrics) {
      context.metrics->count_request(route_label(job.request, context.ui), reply.status,
                                     std::chrono::steady_clock::now() - job.received);
      context.metrics->watch_rewrite(context.ledger);
    }
    courier.deliver(std::move(job.reply), std::move(reply));
  });
  context.batch = &batch;
  for (auto jobs = next_jobs(queue, context.ledger, context.metrics); !jobs.empty();
       jobs = next_jobs(queue, context.ledger, context.metrics)) {
    context.schemas.forget_look();
    for (RequestQueue::Job& job : jobs) {
      ApiReply reply = answer_safely(job.request, context);
      batch.hand_out_or_hold(std::move(job), std::move(reply));
    }
    batch.flush();
  }
  context.batch = nullptr;
}

}  // namespace orvex
