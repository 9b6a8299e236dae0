// The HTTP client against a loopback fake: what goes out, what comes back, and
// the transport error texts, which reach users unchanged.
#include "util/http.h"

#include <gtest/gtest.h>

#include "fakes/fake_http.h"
#include "support/run.h"

namespace orvex {
namespace {

using testkit::FakeHttpServer;
using testkit::ScriptedReply;

TEST(Http, sends_method_headers_and_body_and_returns_any_status) {
  FakeHttpServer server;
  // 409 is an error status, yet the call must succeed: only transport failures count as errors.
  // The reply is set for the path alone, and the query in the URL does not keep it from matching.
  server.reply("PUT", "/thing", ScriptedReply{409, R"({"error":"taken"})"});
  const auto response = http_send(HttpRequest{.method = "PUT",
                                              .url = server.url("/thing?x=1"),
                                              .headers = {{"X-Key", "k"}},
                                              .body = std::string(2000, 'b')});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 409);
  EXPECT_EQ(response->body, R"({"error":"taken"})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].query, "x=1");
  // Sent as X-Key and looked up in lower case.
  EXPECT_EQ(requests[0].header("x-key"), "k");
  // With an Expect header, a client would wait for the server's go-ahead before sending the body.
  EXPECT_FALSE(requests[0].has_header("expect"));  // a large body is sent at once
  EXPECT_EQ(requests[0].body, std::string(2000, 'b'));
}

TEST(Http, stops_reading_a_body_over_the_limit) {
  FakeHttpServer server;
  server.reply("GET", "/big", ScriptedReply{200, std::string(100000, 'x'), "text/plain"});
  const auto response =
      http_send(HttpRequest{.method = "GET", .url = server.url("/big"), .max_body_bytes = 1000});
  ASSERT_TRUE(response) << response.error();
  // 100000 bytes against a limit of 1000 is still a response, with the flag set; the body is
  // emptied, not cut to its first 1000 bytes.
  EXPECT_TRUE(response->body_too_large);
  EXPECT_EQ(response->body, "");
}

TEST(Http, transport_failures_are_the_librarys_own_text) {
  // free_port() has closed its socket again, so nothing should be listening there and the
  // connection is refused.
  const int closed_port = testkit::free_port();
  const auto refused =
      http_send(HttpRequest{.method = "GET", .url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  // The error code's text, then the error buffer's more precise line.
  EXPECT_TRUE(refused.error().starts_with("Couldn't connect to server: Failed to connect to 127.0.0.1 port " +
                                          std::to_string(closed_port)))
      << refused.error();

  // An unknown scheme fails with the library's text too, and no server is needed for it.
  const auto bad_scheme = http_send(HttpRequest{.method = "GET", .url = "nope://127.0.0.1/"});
  ASSERT_FALSE(bad_scheme);
  EXPECT_TRUE(bad_scheme.error().starts_with("Unsupported protocol")) << bad_scheme.error();
}

// A session keeps one connection for a run of requests, whatever their
// methods and bodies, and each request still goes out as it was given (no
// header or body of the one before it).
TEST(Http, session_reuses_its_connection_and_forgets_each_request) {
  FakeHttpServer server;
  server.reply("GET", "/a", ScriptedReply{200, "got"});
  server.reply("PUT", "/b", ScriptedReply{201, "put"});
  HttpSession session;
  for (int round = 0; round < 3; ++round) {
    auto put = session.send(HttpRequest{.method = "PUT", .url = server.url("/b"), .headers = {{"X-Round", "1"}},
                                        .body = std::string("body")});
    ASSERT_TRUE(put) << put.error();
    EXPECT_EQ(put->status, 201);
    auto get = session.send(HttpRequest{.method = "GET", .url = server.url("/a")});
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->body, "got");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].remote_port, requests[0].remote_port) << "request " << i << " came on a new connection";
    if (requests[i].method == "GET") {
      EXPECT_EQ(requests[i].body, "");
      EXPECT_FALSE(requests[i].has_header("x-round"));
    }
  }

  // A request of its own opens a connection of its own.
  ASSERT_TRUE(http_send(HttpRequest{.method = "GET", .url = server.url("/a")}));
  EXPECT_NE(server.requests().back().remote_port, requests[0].remote_port);
}

// A dropped connection is a transport failure for the request it cut, and
// the session's next request opens a new one.
TEST(Http, session_recovers_from_a_dropped_connection) {
  FakeHttpServer server;
  server.reply("GET", "/cut", ScriptedReply{.status = 200, .body = "partial", .cut_off = true});
  server.reply("GET", "/ok", ScriptedReply{200, "fine"});
  HttpSession session;
  const auto cut = session.send(HttpRequest{.method = "GET", .url = server.url("/cut")});
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().empty());
  const auto after = session.send(HttpRequest{.method = "GET", .url = server.url("/ok")});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->body, "fine");
}

}  // namespace
}  // namespace orvex
