// The connection layer on its own: a listener on loopback with handlers that
// echo what they were given, driven by raw connections.
#include "http/listener.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/raw_connection.h"

namespace orvex::http {
namespace {

using namespace std::chrono_literals;
using testkit::RawConnection;
using testkit::RawResponse;

// Cases sit on both sides of this bound: a declared length of 1024 is answered with its body, 1025
// is refused with 413.
constexpr std::size_t kLimit = 1024;

// Limits small enough for tests to reach; each test widens what it must not trip.
Limits quick_limits() {
  // Fields not set below keep their defaults. The number of connections is one of them, and the
  // thousand-connection test needs that default to allow 1001 at once.
  Limits limits;
  limits.max_body_bytes = kLimit;
  limits.head_deadline = 1s;
  limits.body_deadline = 1s;
  limits.keep_alive = 1s;
  return limits;
}

// A listener on a free loopback port whose answer is "<method> <target> <body>"
// and whose refusals say their status and whether a head came with them.
class EchoServer {
 public:
  // bind runs on the test's own thread, so port is set before the listener thread starts and
  // before a test can connect. handlers() is called while listener_ is being built; it merely
  // captures this, which is used once requests arrive.
  explicit EchoServer(Limits limits = quick_limits()) : listener_(limits, handlers()) {
    // Port 0 lets the system pick a free port, and the value bind returns is the real one. If bind
    // fails, port stays 0, which the first test asserts against.
    const auto bound = listener_.bind("127.0.0.1", 0);
    port = bound ? *bound : 0;
    thread_ = std::thread([this] { listener_.run(); });
  }
  // Runs also when an ASSERT leaves a test early. Destroying a std::thread that is still joinable
  // would terminate the whole test process.
  ~EchoServer() { stop(); }

  void stop() {
    // run() returns once the listener is told to stop, so joining first would wait forever. The
    // joinable check lets the destructor come here again after a test has already stopped the
    // server.
    listener_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port = 0;
  std::atomic<int> slow_started = 0;

 private:
  // The three handlers mark which way a request went: answer echoes it, check_head can turn it
  // away before its body is read, and refuse words what the listener itself rejects.
  Handlers handlers() {
    Handlers made;
    made.answer = [this](Request&& request) {
      // The exception passes out of the handler into the listener, which is expected to answer
      // with refuse's 500 and close the connection.
      if (request.head.target == "/throw") throw std::runtime_error("handler failed");
      if (request.head.target == "/slow") {
        // Counted before the sleep, so a test that sees 1 knows the answer is under way and has
        // about half a second left to act.
        ++slow_started;
        std::this_thread::sleep_for(500ms);
      }
      // The space before the body is there even when the body is empty, so a plain GET of /a gives
      // "GET /a " with a trailing space. The text echoes the target as sent; X-Path carries the
      // decoded path.
      return Response{200, "text/plain", {{"X-Path", request.head.path}},
                      request.head.method + " " + request.head.target + " " + request.body};
    };
    made.check_head = [](const RequestHead& head) -> std::optional<Response> {
      if (!head.header("x-refuse")) return std::nullopt;
      return Response{401, "text/plain", {}, "refused at the head"};
    };
    // head is null when the request was refused before its head was whole, as with a head that
    // trickles too long. A malformed request line still comes with one: BR(EW gives "refused 400
    // after BR(EW".
    made.refuse = [](const RequestHead* head, int status) {
      return Response{status, "text/plain", {},
                      "refused " + std::to_string(status) + (head ? " after " + head->method : " without a head")};
    };
    return made;
  }

  Listener listener_;
  std::thread thread_;
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

struct Answer {
  int status;
  std::string body;
};

// One server takes every case, each on a connection of its own. Cases that append /next to the
// same bytes check where the listener thinks a request ends: after a good request /next is
// answered, after a refusal it is not.
TEST(HttpListener, requests_are_read_by_their_framing_and_refused_when_they_cannot_be) {
  EchoServer server;
  ASSERT_GT(server.port, 0);
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
  // answers lists the expected replies in the order sent; closes says whether the connection must
  // end after them. A declared length has to match its body: the multipart case's 41 is 5 bytes of
  // boundary line, 32 of header line and two line ends of 2.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<Answer> answers;
    bool closes;
  } cases[] = {
      {"GET without a body", get("/a"), {{200, "GET /a "}}, false},
      {"a POST declaring no body is answered at once, the connection kept", post + "\r\n" + get("/next"),
       {{200, "POST /p "}, {200, "GET /next "}}, false},
      {"declared length", post + "Content-Length: 5\r\n\r\nhello", {{200, "POST /p hello"}}, false},
      {"chunked, then the next request", post + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n" +
           get("/next"), {{200, "POST /p abcdefg"}, {200, "GET /next "}}, false},
      {"a body of exactly the limit", post + "Content-Length: 1024\r\n\r\n" + std::string(kLimit, 'b'),
       {{200, "POST /p " + std::string(kLimit, 'b')}}, false},
      {"any method, with its body", "BREW /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi" + get("/next"),
       {{200, "BREW /b hi"}, {200, "GET /next "}}, false},
      {"a multipart body is a body like any other",
       post + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 41\r\n\r\n" +
           "--b\r\nContent-Disposition: form-data\r\n\r\n\r\n",
       {{200, "POST /p --b\r\nContent-Disposition: form-data\r\n\r\n\r\n"}}, false},
      {"a GET with a body", "GET /g HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz" + get("/next"),
       {{200, "GET /g xyz"}, {200, "GET /next "}}, false},
      {"a Range is ignored", "GET /r HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n", {{200, "GET /r "}}, false},
      {"declared length over the limit, before the body", post + "Content-Length: 1025\r\n\r\n",
       {{413, "refused 413 after POST"}}, true},
      {"a length too large to hold", post + "Content-Length: 99999999999999999999999\r\n\r\n",
       {{413, "refused 413 after POST"}}, true},
      {"a length that is no number", post + "Content-Length: 12x\r\n\r\n", {{400, "refused 400 after POST"}}, true},
      {"a transfer coding of unknown end", post + "Transfer-Encoding: gzip\r\n\r\nabc" + get("/next"),
       {{400, "refused 400 after POST"}}, true},
      {"a broken chunk", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n" + get("/next"),
       {{400, "refused 400 after POST"}}, true},
      {"a target too long", get("/" + std::string(20'000, 't')), {{414, "refused 414 after GET"}}, true},
      {"not a request line", "BR(EW /x HTTP/1.1\r\nHost: x\r\n\r\n" + get("/next"), {{400, "refused 400 after BR(EW"}},
       true},
      {"refused at the head, its body never sent", post + "X-Refuse: 1\r\nContent-Length: 100\r\n\r\n",
       {{401, "refused at the head"}}, true},
      {"refused at the head, chunked", post + "X-Refuse: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       {{401, "refused at the head"}}, true},
      {"a request without a body is not for the head check", "GET /q HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n",
       {{200, "GET /q "}}, false},
      {"a handler that fails", get("/throw") + get("/next"), {{500, "refused 500 after GET"}}, true},
  };
  for (const auto& c : cases) {
    RawConnection connection(server.port);
    ASSERT_TRUE(connection.connected()) << c.name;
    connection.send(c.bytes);
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      const auto reply = connection.read_reply();
      ASSERT_TRUE(reply) << c.name << ": no answer " << i;
      EXPECT_EQ(reply->status, c.answers[i].status) << c.name << ", answer " << i;
      EXPECT_EQ(reply->body, c.answers[i].body) << c.name << ", answer " << i;
      EXPECT_EQ(reply->header("Content-Type"), "text/plain") << c.name;
      if (c.closes) {
        EXPECT_EQ(reply->header("Connection"), "close") << c.name;
      }
    }
    // What closes says so and closes; what does not stays open for the next request.
    if (c.closes) {
      // left receives what arrives before the close. Where /next was already sent, an empty left
      // shows that the bytes after a refused request were not answered as a new one.
      std::string left;
      EXPECT_TRUE(connection.closed_within(10s, &left)) << c.name << ": still open";
      EXPECT_EQ(left, "") << c.name << ": answered more than once";
    } else {
      // This request is read correctly only if the previous body was consumed to its last byte;
      // leftovers would run into its request line.
      connection.send(get("/last"));
      const auto last = connection.read_reply();
      ASSERT_TRUE(last) << c.name << ": the connection was not kept";
      EXPECT_EQ(last->body, "GET /last ") << c.name;
    }
  }
}

TEST(HttpListener, the_handlers_see_the_method_sent_and_the_decoded_path) {
  EchoServer server;
  RawConnection connection(server.port);
  // Both requests go out in one send. The decoded path turns %20 into a space and drops ?q=1,
  // which gives "/a b".
  connection.send("HEAD /a%20b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n" + get("/next"));
  // An answer to HEAD may declare a length although no body follows, so the reader is told to stop
  // after the headers.
  const auto head = connection.read_reply(20s, /*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("X-Path"), "/a b");
  // The answer to HEAD has no body: the next bytes are the next answer.
  const auto next = connection.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next ");
}

TEST(HttpListener, a_chunked_body_over_the_limit_is_refused_as_it_arrives_then_closed) {
  EchoServer server;
  RawConnection connection(server.port);
  // Never ended: the refusal can only come from counting what arrived.
  std::string bytes = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 200 is hexadecimal for 512 bytes. Two chunks make exactly the limit of 1024, which is still
  // allowed; the third takes the total to 1536 and past it.
  for (int i = 0; i < 3; ++i) bytes += "200\r\n" + std::string(512, 'c') + "\r\n";
  connection.send(bytes);
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, "refused 413 after POST");
  EXPECT_TRUE(connection.closed_within(10s));
}

TEST(HttpListener, a_client_that_keeps_sending_past_a_refusal_still_reads_it) {
  // A client that writes its whole large body before it reads (as most
  // clients do) gets to write it and then reads the answer: the connection
  // is not reset under it while it writes.
  EchoServer server;
  RawConnection connection(server.port);
  // 8 MiB is 8192 times the limit, so the declared length alone earns the 413 while the client
  // still has the whole body to write.
  const std::string body(8 << 20, 'x');
  connection.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_TRUE(connection.send(body)) << "the connection was reset while the body was sent";
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
}

TEST(HttpListener, a_head_that_trickles_past_its_deadline_is_answered_408_and_closed) {
  EchoServer server;
  RawConnection connection(server.port);
  connection.send("GET /t HTTP/1.1\r\n");
  std::atomic<bool> stop = false;
  // A header line every 100 ms: each read is quick, the head never whole.
  std::thread trickle([&] {
    // Left alone, the loop would run for ten seconds, ten times the head deadline. It ends sooner
    // when the test sets stop or when send fails on a closed connection.
    for (int i = 0; i < 100 && !stop; ++i) {
      if (!connection.send("X-Slow-" + std::to_string(i) + ": 1\r\n")) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto reply = connection.read_reply();
  // The join comes before the first ASSERT, because leaving the test with the thread still
  // joinable would terminate the process.
  stop = true;
  trickle.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
  EXPECT_EQ(reply->body, "refused 408 without a head");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(connection.closed_within(10s));
}

TEST(HttpListener, a_head_that_trickles_within_its_deadline_is_answered) {
  Limits limits = quick_limits();
  limits.head_deadline = 20s;
  EchoServer server(limits);
  RawConnection connection(server.port);
  // The cuts fall inside the version and inside a header name, so the pieces must be joined before
  // a line can be parsed. Sending them takes about 900 ms, hence the wider deadline.
  for (const std::string part : {"GET /t HT", "TP/1.1\r\nHo", "st: x\r\n", "\r\n"}) {
    connection.send(part);
    std::this_thread::sleep_for(300ms);
  }
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /t ");
}

TEST(HttpListener, a_slow_body_after_a_quick_head_is_answered) {
  // The body takes three times the head's deadline: it has a deadline of its own.
  Limits limits = quick_limits();
  // If this deadline also ran over the body, it would expire between the third byte at 450 ms and
  // the fourth at 600 ms.
  limits.head_deadline = 500ms;
  limits.body_deadline = 20s;
  EchoServer server(limits);
  RawConnection connection(server.port);
  connection.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  for (const char byte : std::string("0123456789")) {
    std::this_thread::sleep_for(150ms);
    connection.send(std::string(1, byte));
  }
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "POST /p 0123456789");
}

// Both framings promise more than they send: 3 of 10 declared bytes, and 2 of a 5-byte chunk. The
// head was whole, so the refusal names POST.
TEST(HttpListener, a_stalled_body_is_answered_408_and_closed) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"declared length", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"chunked", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
  };
  EchoServer server;
  for (const auto& c : cases) {
    RawConnection connection(server.port);
    connection.send(c.bytes);
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 408) << c.name;
    EXPECT_EQ(reply->body, "refused 408 after POST") << c.name;
    EXPECT_TRUE(connection.closed_within(10s)) << c.name;
  }
}

TEST(HttpListener, idle_connections_are_closed_without_a_word) {
  EchoServer server;
  RawConnection kept(server.port);
  kept.send(get("/a"));
  ASSERT_TRUE(kept.read_reply());
  // A second kind of idleness: kept has had one answer, silent has sent nothing. The limits behind
  // both are one second; the 20 s below allow for a slow machine.
  RawConnection silent(server.port);
  EXPECT_TRUE(kept.closed_within(20s)) << "a kept-alive connection stays open";
  EXPECT_TRUE(silent.closed_within(20s)) << "a connection that never sent a byte stays open";
}

// Lets this process hold `count` more descriptors, or says why it cannot.
bool allow_descriptors(rlim_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  // The soft limit can be raised up to the hard one and no further without privileges. False makes
  // the caller skip its test.
  if (limit.rlim_max < count) return false;
  limit.rlim_cur = count;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(HttpListener, a_thousand_connections_are_served_at_once) {
  // Each connection costs two descriptors here, the client's and the server's. The 256 on top
  // leave room for whatever else the process has open, 2256 in all.
  constexpr int kConnections = 1000;
  // Both ends of every connection live in this process.
  if (!allow_descriptors(2 * kConnections + 256)) GTEST_SKIP() << "too few file descriptors allowed";
  Limits limits = quick_limits();
  // The first half heads have to wait until all thousand connections are open, which may take
  // longer than the usual second.
  limits.head_deadline = 120s;
  limits.keep_alive = 120s;
  EchoServer server(limits);
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<RawConnection>(server.port));
    ASSERT_TRUE(connections.back()->connected()) << "connection " << i;
    // Half a head: every connection now holds a thread of its own.
    connections.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\n");
  }
  RawConnection another(server.port);
  another.send(get("/another"));
  const auto answered = another.read_reply(60s);
  ASSERT_TRUE(answered) << "no answer beside a thousand open requests";
  EXPECT_EQ(answered->body, "GET /another ");
  // Every head is completed before the first reply is read. The number in each target then shows
  // that no reply went to the wrong connection.
  for (auto& connection : connections) connection->send("Host: x\r\n\r\n");
  for (int i = 0; i < kConnections; ++i) {
    const auto reply = connections[i]->read_reply(60s);
    ASSERT_TRUE(reply) << "connection " << i;
    EXPECT_EQ(reply->body, "GET /" + std::to_string(i) + " ") << "connection " << i;
  }
}

TEST(HttpListener, connections_beyond_the_bound_wait_for_a_thread) {
  Limits limits = quick_limits();
  limits.connections = 2;
  // Long enough that the deadline does not free a held thread while the third connection is meant
  // to be waiting.
  limits.head_deadline = 60s;
  EchoServer server(limits);
  RawConnection first(server.port), second(server.port);
  first.send("GET /first HTTP/1.1\r\n");
  second.send("GET /second HTTP/1.1\r\n");
  RawConnection third(server.port);
  third.send(get("/third"));
  EXPECT_FALSE(third.read_reply(500ms)) << "answered while both threads are held";
  // Connection: close frees the thread straight after the answer; otherwise it would first wait
  // out the keep-alive second.
  first.send("Host: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(first.read_reply());
  const auto reply = third.read_reply();
  ASSERT_TRUE(reply) << "still waiting after a thread came free";
  EXPECT_EQ(reply->body, "GET /third ");
  second.send("Host: x\r\n\r\n");
  EXPECT_TRUE(second.read_reply());
}

TEST(HttpListener, stop_closes_idle_connections_and_finishes_the_answers_under_way) {
  Limits limits = quick_limits();
  // Six times the 20 s allowed below, so an idle connection that closes in that time was closed by
  // stop and not by its own timeout.
  limits.keep_alive = 120s;
  EchoServer server(limits);
  RawConnection idle(server.port);
  idle.send(get("/a"));
  ASSERT_TRUE(idle.read_reply());
  RawConnection busy(server.port);
  busy.send(get("/slow"));
  while (server.slow_started == 0) std::this_thread::sleep_for(10ms);
  // stop() blocks until run() has returned, which waits for /slow, so it needs its own thread
  // while this one reads the answer.
  std::thread stopping([&] { server.stop(); });
  const auto reply = busy.read_reply();
  ASSERT_TRUE(reply) << "an answer under way was dropped";
  EXPECT_EQ(reply->body, "GET /slow ");
  EXPECT_TRUE(idle.closed_within(20s));
  stopping.join();  // returns: every connection has ended
  RawConnection late(server.port);
  EXPECT_FALSE(late.connected()) << "still accepting after stop";
}

TEST(HttpListener, stop_before_run_is_not_missed) {
  Handlers handlers;
  handlers.answer = [](Request&&) { return Response{}; };
  handlers.refuse = [](const RequestHead*, int status) { return Response{status}; };
  Listener listener(quick_limits(), handlers);
  ASSERT_TRUE(listener.bind("127.0.0.1", 0));
  // stop comes first here: a listener that forgot it would block in the next call forever, and the
  // test would hang.
  listener.stop();
  listener.run();  // returns at once
  SUCCEED();
}

TEST(HttpListener, a_name_that_does_not_resolve_says_so) {
  Listener listener(quick_limits(), Handlers{});
  // The empty label between the two dots makes this an invalid host name, so the result does not
  // depend on what the network's DNS answers. The handlers can be empty because nothing is run.
  const auto bound = listener.bind("no-such..host", 0);
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().starts_with("the host name could not be resolved: ")) << bound.error();
}

}  // namespace
}  // namespace orvex::http
