// The hand-over between connections and the serving loop at its edges: a
// request after the queue closed, replies still on their way when the loop
// stops, and model calls that keep the loop alive after the close.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "serve/reply_courier.h"
#include "serve/request_queue.h"

namespace orvex {
namespace {

TEST(RequestQueue, a_request_submitted_after_the_queue_closed_answers_503_at_once) {
  RequestQueue queue;
  queue.close();
  // Nobody takes jobs any more: a submit that queued would wait forever.
  auto answer = std::async(std::launch::async, [&] { return queue.submit(ApiRequest{"GET", "/health", {}, ""}); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const ApiReply reply = answer.get();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"error":"server stopping"})");
  EXPECT_TRUE(queue.take_all().empty());
}

TEST(RequestQueue, a_closed_queue_still_hands_back_the_calls_out) {
  RequestQueue queue;
  queue.call_started();
  queue.close();
  std::thread call([&] {
    queue.call_returned(RequestQueue::CallDone{"k", [](ApiContext&) { return error_reply(502, "x"); }});
  });
  // Not empty while the call is out: the loop waits for it.
  const RequestQueue::Work work = queue.take_all();
  call.join();
  ASSERT_EQ(work.calls.size(), 1u);
  EXPECT_EQ(work.calls.front().key, "k");
  // Then, with nothing out, the closed queue gives nothing.
  EXPECT_TRUE(queue.take_all().empty());
}

TEST(ReplyCourier, replies_still_queued_when_it_stops_are_delivered) {
  constexpr int kReplies = 500;
  std::vector<std::future<ApiReply>> answers;
  {
    ReplyCourier courier;
    for (int i = 0; i < kReplies; ++i) {
      std::promise<ApiReply> to;
      answers.push_back(to.get_future());
      courier.deliver(std::move(to), ApiReply{200, std::to_string(i)});
    }
  }  // stopped at once, most parcels still queued
  for (int i = 0; i < kReplies; ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(0)), std::future_status::ready) << i;
    EXPECT_EQ(answers[i].get().body, std::to_string(i));
  }
}

}  // namespace
}  // namespace orvex
