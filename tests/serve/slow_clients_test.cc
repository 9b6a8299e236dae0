// Clients that send their request heads a line now and then, or nothing at
// all: the server cuts them off and goes on answering everyone else.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "serve/running_server.h"
#include "support/trickling_clients.h"

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// What the server did with a connection by `deadline`: closed it (after
// sending `received`), or left it open.
struct Ending {
  bool closed = false;
  std::string received;
};

Ending wait_for_close(int fd, Clock::time_point deadline) {
  Ending ending;
  for (;;) {
    // Looked at once even when the deadline has passed (while other connections were waited for).
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return ending;
    char chunk[512];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      ending.closed = true;
      return ending;
    }
    ending.received.append(chunk, static_cast<std::size_t>(got));
  }
}

TEST(ServeSlowClients, others_are_answered_while_a_hundred_clients_trickle_their_heads) {
  testkit::Sandbox box;
  testkit::RunningServer server = testkit::start_server(box);
  ASSERT_GT(server.port, 0);

  constexpr int kTricklers = 100;
  const auto started = Clock::now();
  std::vector<int> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    const int fd = testkit::connect_loopback(server.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    send_text(fd, "GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    tricklers.push_back(fd);
  }
  const int idle = testkit::connect_loopback(server.port);
  ASSERT_GE(idle, 0);

  // One header line a second on every connection, for longer than the
  // server lets a head take.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int second = 0; second < 12 && !stop; ++second) {
      for (const int fd : tricklers) send_text(fd, "X-Slow: " + std::to_string(second) + "\r\n");
      std::this_thread::sleep_for(1s);
    }
  });

  std::this_thread::sleep_for(1500ms);
  const auto asked = Clock::now();
  const testkit::RawExchange health =
      testkit::send_raw(server.port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1, false, /*seconds=*/4);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  ASSERT_EQ(health.replies.size(), 1u) << "no answer within 4 s while slow clients trickle";
  EXPECT_EQ(health.replies[0].status, 200);
  EXPECT_EQ(health.replies[0].body, R"({"ok":true})");
  EXPECT_LT(waited, 4s);

  // The head deadline is a few seconds and idle connections close after the
  // keep-alive time: every slow and idle connection is closed well before
  // the clients would have finished; a slow one is told why, never served.
  const auto deadline = started + 10s;
  for (int i = 0; i < kTricklers; ++i) {
    const Ending ending = wait_for_close(tricklers[i], deadline);
    EXPECT_TRUE(ending.closed) << "slow connection " << i << " is still open after 10 s";
    EXPECT_TRUE(ending.received.starts_with("HTTP/1.1 408 ")) << "slow connection " << i << ": " << ending.received;
    EXPECT_TRUE(ending.received.ends_with("\r\n\r\n" R"({"error":"request timed out"})"))
        << "slow connection " << i << ": " << ending.received;
  }
  const Ending idle_ending = wait_for_close(idle, deadline);
  EXPECT_TRUE(idle_ending.closed) << "an idle connection is still open after 10 s";
  EXPECT_EQ(idle_ending.received, "") << "an idle connection is closed without a word";

  stop = true;
  trickle.join();
  for (const int fd : tricklers) ::close(fd);
  ::close(idle);
}

// Clients that trickle for as long as the test lasts, reconnecting whenever
// they are cut off: the server answers others all the same. The bound is
// generous; what it rules out is waiting for the trickling to end.
TEST(ServeSlowClients, health_is_answered_while_two_hundred_clients_trickle_without_end) {
  testkit::Sandbox box;
  testkit::RunningServer server = testkit::start_server(box);
  ASSERT_GT(server.port, 0);
  testkit::TricklingClients tricklers(server.port, 200, "GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  EXPECT_EQ(tricklers.open(), 200);
  std::this_thread::sleep_for(1s);
  for (int ask = 0; ask < 3; ++ask) {
    const testkit::RawExchange health =
        testkit::send_raw(server.port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1, false, /*seconds=*/30);
    ASSERT_EQ(health.replies.size(), 1u) << "no answer within 30 s while 200 clients trickle (ask " << ask << ")";
    EXPECT_EQ(health.replies[0].status, 200);
    EXPECT_EQ(health.replies[0].body, R"({"ok":true})");
    std::this_thread::sleep_for(2s);
  }
  // The trickling went on throughout: the clients were cut off and came back.
  EXPECT_GT(tricklers.reopened(), 0);
}

}  // namespace
}  // namespace orvex
