// `orvex serve` with odd variables: a set variable is never taken as unset, so
// a Latin-1 token still guards the API; a data directory that cannot hold a
// ledger is said once, while decisions are still answered.
#include <gtest/gtest.h>

#include "serve/running_server.h"

namespace orvex {
namespace {

using testkit::RunningServer;
using testkit::Sandbox;
using testkit::send_request;
using testkit::start_server;

// Starts a server with variables taken from a Sandbox, posts decisions to it and judges it by
// reply status, banner and standard error. The variables go into box.env before start_server, and
// the error text comes from server.stop(), so it is read after the last request. This body is the
// common request; the second test swaps its state for others.
constexpr const char* kDecision =
    R"({"schema":{"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["a","b"]}}},)"
    R"("state":{"n":1}})";

TEST(ServeVariables, a_token_that_is_not_utf8_is_required_as_its_bytes) {
  Sandbox box;
  // The byte E4 followed by "s" is not valid UTF-8, since E4 must be followed by two continuation
  // bytes. The escape ends before "ss" because s is no hex digit.
  const std::string token = "p\xe4ss";
  box.env["ORVEX_SERVE_TOKEN"] = token;
  RunningServer server = start_server(box);
  EXPECT_NE(server.banner.find("auth: bearer token required"), std::string::npos) << server.banner;

  auto client = server.client();
  const auto open = send_request(*client, "POST", "/decide", kDecision);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 401);
  // A lossy conversion of the token could yield p?ss, so accepting this one would mean that the
  // token was altered before it was compared.
  const auto wrong = send_request(*client, "POST", "/decide", kDecision, {{"Authorization", "Bearer p?ss"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  const auto right = send_request(*client, "POST", "/decide", kDecision, {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200) << right->body;
}

TEST(ServeVariables, a_data_directory_that_cannot_hold_the_ledger_is_logged_once_per_cause) {
  Sandbox box;
  // A plain file stands where the data directory should be, so opening ledger.log beneath it fails
  // with "Not a directory", whatever rights the user has.
  box.write("plain-file", "not a directory");
  box.env["ORVEX_DIR"] = (box.work / "plain-file").string();
  RunningServer server = start_server(box);
  auto client = server.client();
  for (const char* state : {R"({"n":1})", R"({"n":2})", R"({"n":3})"}) {
    // The replaced text {"n":1} is 7 characters long. Three different states make three different
    // decisions, so the failure to keep one can occur three times.
    const std::string body = std::string(kDecision).replace(std::string(kDecision).find(R"({"n":1})"), 7, state);
    const auto reply = send_request(*client, "POST", "/decide", body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  const std::string err = server.stop().err;
  const std::string line = "orvex: warning: decision not kept: " + (box.work / "plain-file" / "ledger.log").string() +
                           ": Not a directory\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // The first and last positions agree when the line occurs exactly once. They would also agree if
  // it were absent, which the check before this one rules out.
  EXPECT_EQ(err.find(line), err.rfind(line)) << "once per cause: " << err;
}

}  // namespace
}  // namespace orvex
