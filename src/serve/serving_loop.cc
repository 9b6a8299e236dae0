#include "serve/serving_loop.h"

#include <chrono>
#include <deque>

#include "serve/hit_batch.h"
#include "serve/model_calls.h"
#include "serve/reply_courier.h"
#include "store/ledger.h"

namespace orvex {
namespace {

// While a rewrite of the ledger is written beside the loop, the loop looks
// this often, when no request comes, whether it is done, so that it is taken
// in without waiting for the next change.
constexpr std::chrono::milliseconds kRewriteLook{100};

// Everything waiting; while a rewrite is under way, an idle wait takes it in
// once it is written, and while lines are kept in memory (a full disk), it
// writes them once there is room.
RequestQueue::Work next_work(RequestQueue& queue, Ledger& ledger, ServeMetrics* metrics) {
  while (ledger.rewriting() || ledger.keeping()) {
    bool timed_out = false;
    auto work = queue.take_all_within(kRewriteLook, timed_out);
    if (!timed_out) return work;
    if (ledger.keeping()) (void)ledger.flush_kept();
    ledger.finish_rewrite(/*wait=*/false);
    if (metrics) metrics->watch_rewrite(ledger);
  }
  return queue.take_all();
}

ApiReply answer_safely(RequestQueue::Job& job, ApiContext& context) {
  context.job = &job;
  try {
    ApiReply reply = answer(job.request, context);
    context.job = nullptr;
    return reply;
  } catch (...) {
    context.job = nullptr;
    // A fault in one request must not take the server down with it.
    return error_reply(500, "internal error");
  }
}

}  // namespace

void serving_loop(RequestQueue& queue, ApiContext& context, std::size_t backend_calls) {
  ReplyCourier courier;
  const auto hand_out = [&context, &courier](RequestQueue::Job& job, ApiReply reply) {
    if (context.metrics) {
      context.metrics->count_request(route_label(job.request), reply.status,
                                     std::chrono::steady_clock::now() - job.received);
      context.metrics->watch_rewrite(context.ledger);
    }
    courier.deliver(std::move(job.reply), std::move(reply));
  };
  HitBatch batch(context.ledger, hand_out);
  ModelCalls calls(queue, backend_calls);
  context.batch = &batch;
  context.calls = &calls;

  const auto answer_all = [&](std::deque<RequestQueue::Job>& jobs) {
    for (RequestQueue::Job& job : jobs) {
      ApiReply reply = answer_safely(job, context);
      // A job handed to a model call is answered when the call is back.
      if (!reply.later) batch.hand_out_or_hold(std::move(job), std::move(reply));
    }
  };
  for (auto work = next_work(queue, context.ledger, context.metrics); !work.empty();
       work = next_work(queue, context.ledger, context.metrics)) {
    context.schemas.forget_look();
    // What came back first: those decisions are in the ledger before the
    // requests that waited for them are answered again, as hits.
    for (RequestQueue::CallDone& done : work.calls) {
      batch.flush();
      std::vector<RequestQueue::Job> waited = calls.settle(std::move(done), context, hand_out);
      std::deque<RequestQueue::Job> again(std::make_move_iterator(waited.begin()),
                                          std::make_move_iterator(waited.end()));
      answer_all(again);
    }
    answer_all(work.jobs);
    batch.flush();
  }
  context.batch = nullptr;
  context.calls = nullptr;
}

}  // namespace orvex
