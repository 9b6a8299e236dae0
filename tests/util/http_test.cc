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

}  // namespace
}  // namespace orvex
