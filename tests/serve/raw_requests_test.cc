// `orvex serve` driven with raw bytes, for what a ready-made client never
// sends: unknown methods, bodies without a length, pipelined requests, the
// headers a browser adds (Origin, preflights) and re-pointed Host names.
#include <gtest/gtest.h>

#include "serve/running_server.h"

namespace orvex {
namespace {

using testkit::RawExchange;
using testkit::RunningServer;
using testkit::Sandbox;
using testkit::send_raw;
using testkit::start_server;

constexpr const char* kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";
// These bodies are compared as exact text, so even a change of spacing in the server's JSON makes
// the tests fail.
const std::string kNotFound = R"({"error":"not found"})";
const std::string kInvalidJson = R"({"error":"invalid JSON body"})";
const std::string kUnauthorized = R"({"error":"unauthorized"})";
const std::string kOriginRefused = R"({"error":"origin not allowed"})";
const std::string kHostRefused = R"({"error":"host not allowed"})";

// Carries the schema inline because the servers in these tests are given no schema file to look an
// id up in.
std::string decision_body() { return std::string(R"({"schema":)") + kSchema + R"(,"state":{"n":1}})"; }

// A request as bytes: the request line, a Host naming this machine unless
// `headers` bring their own, the headers, and a body with its Content-Length.
std::string request(const std::string& line, const std::string& headers = "",
                    const std::optional<std::string>& body = std::nullopt) {
  std::string text = line + "\r\n";
  // A case-sensitive search of the header text: a case that brings its own name must write it as
  // "Host:", or the default line is added as well.
  if (headers.find("Host:") == std::string::npos) text += "Host: 127.0.0.1\r\n";
  text += headers;
  // No body and an empty body are different requests: nullopt sends no Content-Length at all, ""
  // sends "Content-Length: 0", and "xyz" sends 3.
  if (body) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  // The empty line ends the header block, so every header passed in must already end in \r\n.
  // Chunked data is appended by the caller, after this line.
  return text + "\r\n" + body.value_or("");
}

// A missing header comes back as the marker "(absent)", which keeps it apart from a header sent
// with an empty value and lets a test assert that it was not sent.
std::string header(const testkit::RawReply& reply, const std::string& name) {
  const auto it = reply.headers.find(name);
  return it == reply.headers.end() ? "(absent)" : it->second;
}

struct Expected {
  int status;
  std::string body;
};

// Sends `bytes` and compares every answer.
void expect_answers(int port, const std::string& name, const std::string& bytes, const std::vector<Expected>& expected,
                    bool closes = false) {
  const RawExchange got = send_raw(port, bytes, expected.size(), closes);
  // Stops here on a wrong count, since the loop below indexes the replies by the expected
  // positions. The return leaves only this function, so the caller's remaining cases still run.
  ASSERT_EQ(got.replies.size(), expected.size()) << name;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got.replies[i].status, expected[i].status) << name << ", answer " << i;
    EXPECT_EQ(got.replies[i].body, expected[i].body) << name << ", answer " << i;
    // Checked on refusals too: each answer, whatever its status, has to be JSON and readable from
    // any origin.
    EXPECT_EQ(header(got.replies[i], "Content-Type"), "application/json") << name;
    EXPECT_EQ(header(got.replies[i], "Access-Control-Allow-Origin"), "*") << name;
  }
  // With `closes` false nothing is asserted about the connection, so such a case does not prove
  // that it stays open.
  if (closes) {
    EXPECT_TRUE(got.closed) << name << ": the connection stays open after an answer of unknown end";
  }
}

// One server takes a table of byte strings, each with the answers it must produce in order. The
// statuses show how the token and the route table interact: an unknown method gets 401 without the
// token and 404 with it, while on the open path /health it gets 404 even without one.
TEST(ServeRawRequests, every_request_goes_through_the_route_table) {
  Sandbox box;
  box.env["ORVEX_SERVE_TOKEN"] = "tok";
  RunningServer server = start_server(box);
  const std::string auth = "Authorization: Bearer tok\r\n";
  // Needs no token, so it can be put behind any other request as a probe of where the server
  // thinks that request ended.
  const std::string health = request("GET /health HTTP/1.1");
  // Where the health request follows and two answers are listed, the second proves that the first
  // request was read to its exact end. In the GET case with body "xyz", three bytes left unread
  // would run into the next request line as "xyzGET /health", and the 200 would not come. The two
  // cases with `closes` set also have a health request behind them but list one answer: the end of
  // the first request cannot be known, so the server must hang up and not answer what follows.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<Expected> answers;
    bool closes = false;
  } cases[] = {
      {"unknown method with the token", request("BREW /x HTTP/1.1", auth), {{404, kNotFound}}},
      {"unknown method without the token", request("BREW /x HTTP/1.1"), {{401, kUnauthorized}}},
      {"unknown method on the open path", request("BREW /health HTTP/1.1"), {{404, kNotFound}}},
      {"unknown method's body is read", request("BREW /x HTTP/1.1", auth, "{}") + health,
       {{404, kNotFound}, {200, R"({"ok":true})"}}},
      {"POST /health without a body", request("POST /health HTTP/1.1"), {{404, kNotFound}}},
      {"POST /decide without length or coding", request("POST /decide HTTP/1.1", auth), {{400, kInvalidJson}}},
      {"POST /recall without length or coding", request("POST /recall HTTP/1.1", auth), {{400, kInvalidJson}}},
      {"POST /decide with an empty body", request("POST /decide HTTP/1.1", auth, ""), {{400, kInvalidJson}}},
      {"bodiless POST, then the next request", request("POST /decide HTTP/1.1", auth) + health,
       {{400, kInvalidJson}, {200, R"({"ok":true})"}}},
      {"GET with a body, then the next request", request("GET /health HTTP/1.1", "", "xyz") + health,
       {{200, R"({"ok":true})"}, {200, R"({"ok":true})"}}},
      {"chunked body",
       request("POST /recall HTTP/1.1", auth + "Transfer-Encoding: chunked\r\n") + "2\r\n[]\r\n0\r\n\r\n",
       {{400, R"({"error":"`schema` (an inline schema object, or a registered schema id) is required"})"}}},
      {"transfer coding of unknown end",
       request("POST /recall HTTP/1.1", auth + "Transfer-Encoding: gzip\r\n") + health,
       {{400, R"({"error":"bad request"})"}}, true},
      // The library stops reading at such a line, so the token after it is never seen.
      {"not a request line", "BR(EW /x HTTP/1.1\r\n" + auth + "\r\n" + health, {{401, kUnauthorized}}, true},
  };
  for (const auto& c : cases) expect_answers(server.port, c.name, c.bytes, c.answers, c.closes);
}

// The ledger file's bytes, to show a refused request left no line behind.
std::string ledger_of(const Sandbox& box) { return box.read(box.data / "ledger.log"); }

// Every case runs against a server without a token and again against one with it, each in a fresh
// sandbox. The order of the checks shows in the second pass: a foreign page that sends no token
// gets 403, not 401, so the origin is judged first.
TEST(ServeRawRequests, pages_of_other_sites_are_refused_before_anything_else) {
  for (const bool with_token : {false, true}) {
    Sandbox box;
    if (with_token) box.env["ORVEX_SERVE_TOKEN"] = "tok";
    box.env["ORVEX_SERVE_ORIGINS"] = " https://app.example.com/ ,http://Listed.test:8080";
    RunningServer server = start_server(box);
    const std::string port = std::to_string(server.port);
    const std::string auth = with_token ? "Authorization: Bearer tok\r\n" : "";
    const std::string json = "Content-Type: application/json\r\n";
    // Accepted cases pair this status with an empty body that is never compared; only the text of
    // a 403 is checked.
    const int decided = 200;
    const struct {
      const char* name;
      std::string headers;
      Expected answer;
    } cases[] = {
        {"no Origin at all", auth, {decided, ""}},
        {"localhost page", "Origin: http://localhost:5173\r\n" + json + auth, {decided, ""}},
        {"loopback page", "Origin: http://127.0.0.1:" + port + "\r\n" + auth, {decided, ""}},
        {"other loopback address", "Origin: http://127.0.0.2\r\n" + auth, {decided, ""}},
        {"IPv6 loopback page", "Origin: http://[::1]:8080\r\n" + auth, {decided, ""}},
        {"listed origin", "Origin: https://app.example.com\r\n" + auth, {decided, ""}},
        {"listed origin in other letter case", "Origin: http://listed.test:8080\r\n" + auth, {decided, ""}},
        {"listed host on another port", "Origin: http://listed.test:8081\r\n" + auth, {403, kOriginRefused}},
        {"foreign page", "Origin: https://evil.example\r\n" + json + auth, {403, kOriginRefused}},
        {"foreign page without the token", "Origin: https://evil.example\r\n", {403, kOriginRefused}},
        {"a name that only starts like localhost", "Origin: http://localhost.evil.example\r\n" + auth,
         {403, kOriginRefused}},
        {"opaque origin", "Origin: null\r\n" + auth, {403, kOriginRefused}},
        {"re-pointed host name", "Host: evil.example:" + port + "\r\n" + auth, {403, kHostRefused}},
        {"re-pointed host name, local page", "Host: evil.example:" + port + "\r\nOrigin: http://localhost\r\n" + auth,
         {403, kHostRefused}},
        {"localhost by name", "Host: localhost:" + port + "\r\n" + auth, {decided, ""}},
    };
    for (const auto& c : cases) {
      // Read anew for each case, because the accepted requests in between may add to the ledger; a
      // single snapshot before the loop would not do.
      const std::string before = ledger_of(box);
      const RawExchange got = send_raw(server.port, request("POST /decide HTTP/1.1", c.headers, decision_body()), 1);
      const std::string name = std::string(c.name) + (with_token ? " (token)" : " (open)");
      // Unlike the assertion in expect_answers, this one sits in the test body, so a missing reply
      // ends the whole test.
      ASSERT_EQ(got.replies.size(), 1u) << name;
      EXPECT_EQ(got.replies[0].status, c.answer.status) << name << ": " << got.replies[0].body;
      EXPECT_EQ(header(got.replies[0], "Access-Control-Allow-Origin"), "*") << name;
      if (c.answer.status == 403) {
        EXPECT_EQ(got.replies[0].body, c.answer.body) << name;
        EXPECT_EQ(ledger_of(box), before) << name << ": a refused request leaves no line";
      }
    }
  }
}

// Runs without and with a token configured. No request here ever sends the token, so the local
// page's 204 in the second pass shows that a preflight is answered ahead of the token check.
TEST(ServeRawRequests, preflight_needs_no_token_and_names_what_may_be_sent) {
  for (const bool with_token : {false, true}) {
    Sandbox box;
    if (with_token) box.env["ORVEX_SERVE_TOKEN"] = "tok";
    RunningServer server = start_server(box);
    // Together with an Origin these lines make the OPTIONS request a preflight; the cases further
    // down leave out one part or the other.
    const std::string ask = "Access-Control-Request-Method: POST\r\n"
                            "Access-Control-Request-Headers: authorization,content-type\r\n";
    const std::string name = with_token ? " (token)" : " (open)";

    const RawExchange local =
        send_raw(server.port, request("OPTIONS /decide HTTP/1.1", "Origin: http://localhost:3000\r\n" + ask), 1);
    ASSERT_EQ(local.replies.size(), 1u);
    const testkit::RawReply& allowed = local.replies[0];
    EXPECT_EQ(allowed.status, 204) << name;
    EXPECT_EQ(allowed.body, "") << name;
    EXPECT_EQ(header(allowed, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << name;
    // The list is compared as one string, so a new header, or a different order, has to be changed
    // here as well.
    EXPECT_EQ(header(allowed, "Access-Control-Allow-Headers"), "Authorization, Content-Type, Cache-Control, X-Orvex-Token, X-Orvex-Schema, X-Orvex-Model") << name;
    EXPECT_EQ(header(allowed, "Access-Control-Max-Age"), "600") << name;
    EXPECT_EQ(header(allowed, "Access-Control-Allow-Origin"), "*") << name;
    EXPECT_EQ(header(allowed, "Content-Type"), "application/json") << name;

    // The two refusals have the same answer in both passes. The two that are not full preflights
    // fall back to the ordinary rules: 401 when the server has a token, 204 with an empty body
    // when it has none.
    const struct {
      const char* name;
      std::string headers;
      Expected answer;
    } others[] = {
        {"foreign page's preflight", "Origin: https://evil.example\r\n" + ask, {403, kOriginRefused}},
        {"re-pointed host's preflight", "Host: evil.example\r\nOrigin: http://localhost\r\n" + ask,
         {403, kHostRefused}},
        // Without an Origin it is no browser's preflight: answered as before.
        {"OPTIONS without Origin", ask, {with_token ? 401 : 204, with_token ? kUnauthorized : ""}},
        {"OPTIONS from a page, asking nothing", "Origin: http://localhost\r\n",
         {with_token ? 401 : 204, with_token ? kUnauthorized : ""}},
    };
    for (const auto& c : others) {
      const RawExchange got = send_raw(server.port, request("OPTIONS /decide HTTP/1.1", c.headers), 1);
      ASSERT_EQ(got.replies.size(), 1u) << c.name << name;
      EXPECT_EQ(got.replies[0].status, c.answer.status) << c.name << name;
      EXPECT_EQ(got.replies[0].body, c.answer.body) << c.name << name;
      // Absent even on the plain 204, which is what tells that answer apart from the one given to
      // a real preflight.
      EXPECT_EQ(header(got.replies[0], "Access-Control-Allow-Methods"), "(absent)") << c.name << name;
    }
  }
}

// "*" and "null" (which any page can send) each let every site in, and the
// server says so once at start.
TEST(ServeRawRequests, any_origin_when_the_list_says_so_with_a_warning) {
  // In the first case the page's origin appears nowhere in the list and is let in by "*" alone. In
  // the second the list also holds an ordinary origin, which must add no warning of its own.
  const struct {
    const char* listed;
    const char* origin;
    const char* warning;
  } cases[] = {
      {"*", "https://anywhere.example", "  warning: ORVEX_SERVE_ORIGINS lists * \u2014 any site may then call the API.\n"},
      {"https://app.example.com, null", "null",
       "  warning: ORVEX_SERVE_ORIGINS lists null \u2014 any site may then call the API (any page can send Origin: "
       "null).\n"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.env["ORVEX_SERVE_ORIGINS"] = c.listed;
    RunningServer server = start_server(box);
    const RawExchange got =
        send_raw(server.port, request("GET /stats HTTP/1.1", std::string("Origin: ") + c.origin + "\r\n"), 1);
    ASSERT_EQ(got.replies.size(), 1u) << c.listed;
    EXPECT_EQ(got.replies[0].status, 200) << c.listed << ": " << got.replies[0].body;
    // The Host check stands whatever the origin list says.
    const RawExchange renamed = send_raw(server.port, request("GET /stats HTTP/1.1", "Host: evil.example\r\n"), 1);
    ASSERT_EQ(renamed.replies.size(), 1u) << c.listed;
    EXPECT_EQ(renamed.replies[0].status, 403) << c.listed;
    // Stopping comes last, since both requests need the server running. The whole of stderr is
    // compared, so the warning must appear exactly once and neither request may add a line.
    EXPECT_EQ(server.stop().err, c.warning) << c.listed;
  }
}

TEST(ServeRawRequests, unresolvable_host_name_says_so_with_the_resolver_text) {
  Sandbox box;
  // An empty label: the resolver refuses the name without asking any server.
  const testkit::RunResult result = box.run({"serve", "--host", "no-such..host", "--port", "0"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  // The ending is glibc's own message for a name that does not resolve, so this comparison depends
  // on that C library's wording.
  EXPECT_EQ(result.err,
            "orvex: serve: cannot listen on no-such..host:0: the host name could not be resolved: Name or service not "
            "known\n");
}

}  // namespace
}  // namespace orvex
