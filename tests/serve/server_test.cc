// `orvex serve` end to end: the built binary on a free port of 127.0.0.1,
// driven over HTTP the way an application would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "serve/running_server.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::RunningServer;
using testkit::Sandbox;
using testkit::send_request;
using testkit::start_server;
using testkit::start_server_with;

// Runs the built program as a child process in a sandbox and checks what a client sees over HTTP,
// what the process prints and what it leaves in the ledger. Environment and files go into the
// sandbox before the server starts; the start helper waits for the banner, clients made from the
// returned object send requests, and stopping the server yields its output and exit code. Some
// tests run other commands on the same sandbox or read ledger.log, to show that server and command
// line share one ledger. Others start the program with bad ports or a damaged module and check how
// it falls back or fails.
constexpr const char* kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";
// Has to match the end of the program's error text to the letter, apart from the line feed that
// the test puts before it.
const std::string kHint =
    "no decision backend reachable. Point ORVEX_LOCAL_URL at your model, set ORVEX_BACKEND=zarn (with "
    "ZARN_API_KEY), or =mock to try it out. (recall/use never need a backend.)";
// The last three of the banner's five lines; the address line and the backend line come before
// them.
const std::string kRoutesBanner =
    "  POST /decide  { schema, state }   -> { answers, cached }   (caches on a miss)\n"
    "  POST /recall  { schema, state }   -> { hit, answers }      (never calls a backend)\n"
    "  GET  /stats   \u00b7   GET /health\n";

// The state is pasted in as it is, so callers pass finished JSON text, quotes and braces included.
std::string decision(const std::string& state = R"({"subject":"refund please"})") {
  return std::string(R"({"schema":)") + kSchema + R"(,"state":)" + state + "}";
}

// A request that got no response gives null, and a body that is not JSON gives a string with that
// body in it, so neither can pass for a proper answer.
Json json_of(const httplib::Result& result) {
  if (!result) return Json();
  return parse_json(result->body).value_or(Json("(not JSON) " + result->body));
}

// A socket listening on 127.0.0.1 at a free port, closed on destruction.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes the system choose a free one at bind; getsockname then reads
    // back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 1);
    // Goes in as the size of the buffer and comes back as the size of the address written.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Socket addresses hold the port in network byte order.
    port = ntohs(address.sin_port);
  }
  // The port stays taken for as long as the object lives, so its scope decides when others can
  // bind to it.
  ~HeldPort() { ::close(fd); }
};

// Finds out by binding and lets go again at once, so the answer holds for that moment. A caller
// still has to cope with the port being taken before its server starts.
bool port_is_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // With SO_REUSEADDR, connections of an earlier server that are still winding down do not make
  // the port look taken; a socket that is listening on it still does.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

TEST(Serve, banner_names_backend_auth_and_warns_only_when_exposed_without_token) {
  const std::string kWarning = " with no ORVEX_SERVE_TOKEN \u2014 anyone who can reach it can use your backend.\n";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;  // set; an empty value means erase
    std::vector<std::string> args;
    std::string shown_host;
    std::string backend_line;
    std::string warning;
  } cases[] = {
      {"defaults with mock", {}, {}, "127.0.0.1", "  backend: mock   \u00b7   auth: open (localhost)\n", ""},
      {"backend unset is local", {{"ORVEX_BACKEND", ""}}, {}, "127.0.0.1",
       "  backend: local   \u00b7   auth: open (localhost)\n", ""},
      {"raw backend value", {{"ORVEX_BACKEND", "Mock"}}, {}, "127.0.0.1",
       "  backend: Mock   \u00b7   auth: open (localhost)\n", ""},
      {"token", {{"ORVEX_SERVE_TOKEN", "s3cret"}}, {"--host", "127.0.0.2"}, "127.0.0.2",
       "  backend: mock   \u00b7   auth: bearer token required\n", ""},
      {"other host without token", {}, {"--host", "127.0.0.2"}, "127.0.0.2",
       "  backend: mock   \u00b7   auth: open (localhost)\n", "  warning: exposed on 127.0.0.2" + kWarning},
      {"host from the environment", {{"ORVEX_HOST", "localhost"}}, {}, "localhost",
       "  backend: mock   \u00b7   auth: open (localhost)\n", "  warning: exposed on localhost" + kWarning},
  };
  for (const auto& c : cases) {
    Sandbox box;
    // Set ahead of the case's own values, so that the case with a token can overwrite it.
    box.env["ORVEX_SERVE_TOKEN"] = "";  // empty counts as none
    for (const auto& [name, value] : c.env) {
      // Erasing differs from setting to empty: the case without ORVEX_BACKEND needs the variable
      // gone to reach the program's default, local.
      if (value.empty()) {
        box.env.erase(name);
      } else {
        box.env[name] = value;
      }
    }
    RunningServer server = start_server(box, c.args);
    const testkit::RunResult ended = server.stop();
    // The whole output is compared after the stop, so a line printed later, while serving or
    // stopping, would fail this too.
    EXPECT_EQ(ended.out, "orvex serving on http://" + c.shown_host + ":" + std::to_string(server.port) + "\n" +
                             c.backend_line + kRoutesBanner)
        << c.name;
    // The warning goes to standard error and leaves the banner on standard output unchanged.
    EXPECT_EQ(ended.err, c.warning) << c.name;
    EXPECT_EQ(ended.out.find("s3cret"), std::string::npos) << "the token is never shown";
  }
}

TEST(Serve, routes_statuses_and_bodies_over_http) {
  Sandbox box;
  RunningServer server = start_server(box);
  auto client = server.client();
  const std::string kNotFound = R"({"error":"not found"})";
  // The path is matched as sent: /de%63ide would decode to /decide, yet it gets 404. A method that
  // HTTP does not know, such as FOO, gets the same 404 as a known one without a route. In the last
  // of the bad bodies 0xc3 opens a two-byte UTF-8 character that 0x28 cannot complete, so the body
  // is refused as invalid JSON.
  const struct {
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string reply;  // empty: checked elsewhere
  } cases[] = {
      {"GET", "/health", "", 200, R"({"ok":true})"},
      {"GET", "/health?probe=1&x", "", 200, R"({"ok":true})"},
      {"OPTIONS", "/decide", "", 204, ""},
      {"OPTIONS", "/whatever?x=1", "", 204, ""},
      {"GET", "/decide", "", 404, kNotFound},
      {"GET", "/nope", "", 404, kNotFound},
      {"POST", "/decide/", decision(), 404, kNotFound},
      {"POST", "/de%63ide", decision(), 404, kNotFound},
      {"PUT", "/recall", decision(), 404, kNotFound},
      {"PATCH", "/recall", decision(), 404, kNotFound},
      {"DELETE", "/decide", "", 404, kNotFound},
      {"TRACE", "/health", "", 404, kNotFound},
      {"FOO", "/decide", "", 404, kNotFound},
      {"POST", "/decide", "[]", 400,
       R"({"error":"`schema` (an inline schema object, or a registered schema id) is required"})"},
      {"POST", "/recall", "{not json", 400, R"({"error":"invalid JSON body"})"},
      {"POST", "/recall", std::string("{\"schema\":\"support.route\",\"state\":\"\xc3\x28\"}"), 400,
       R"({"error":"invalid JSON body"})"},
      {"POST", "/recall?x=1", decision(), 200, ""},
  };
  for (const auto& c : cases) {
    const auto result = send_request(*client, c.method, c.target, c.body);
    // ASSERT, because without a response there is nothing to dereference below.
    ASSERT_TRUE(result) << c.method << ' ' << c.target << ": " << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status) << c.method << ' ' << c.target;
    // An empty expected reply means the body is checked elsewhere, except with 204, where it
    // really has to be empty.
    if (!c.reply.empty() || c.status == 204) {
      EXPECT_EQ(result->body, c.reply) << c.method << ' ' << c.target;
    }
  }
  // The table already sent this very recall. It misses again, because a recall stores no decision.
  EXPECT_EQ(json_of(send_request(*client, "POST", "/recall?x=1", decision()))["hit"], false);
}

TEST(Serve, every_response_carries_exactly_the_two_headers) {
  Sandbox box;
  box.env["ORVEX_SERVE_TOKEN"] = "tok";
  RunningServer server = start_server(box);
  auto client = server.client();
  const httplib::Headers auth{{"Authorization", "Bearer tok"}};
  // Headers the HTTP library writes for the connection itself.
  const std::set<std::string> kTransport{"Content-Length", "Keep-Alive", "Connection", "Content-Encoding",
                                         "Accept-Ranges"};
  // The rows cover success, each kind of refusal and an oversized body, since replies made at
  // different stages must carry the same headers. The last body is 5 << 20 = 5,242,880 blanks,
  // which is over the server's limit and gets 413.
  const struct {
    const char* method;
    const char* target;
    std::string body;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"GET", "/health", "", {}, 200},
      {"OPTIONS", "/decide", "", auth, 204},
      {"OPTIONS", "/decide", "", {}, 401},
      {"GET", "/stats", "", {}, 401},
      {"GET", "/stats", "", auth, 200},
      {"POST", "/decide", decision(), auth, 200},
      {"POST", "/decide", "[]", auth, 400},
      {"GET", "/missing", "", auth, 404},
      {"HEAD", "/health", "", auth, 404},
      {"POST", "/recall", std::string(5 << 20, ' '), auth, 413},
  };
  for (const auto& c : cases) {
    const auto result = send_request(*client, c.method, c.target, c.body, c.headers);
    ASSERT_TRUE(result) << c.method << ' ' << c.target;
    EXPECT_EQ(result->status, c.status) << c.method << ' ' << c.target;
    // Counted before the value is read, because a header sent twice would still give the right
    // first value.
    EXPECT_EQ(result->get_header_value_count("Content-Type"), 1u) << c.method << ' ' << c.target;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(result->get_header_value_count("Access-Control-Allow-Origin"), 1u) << c.method << ' ' << c.target;
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "*");
    // Whatever is neither of the two headers checked above nor on the transport list fails, so a
    // header added to the server's replies shows up here.
    for (const auto& [name, value] : result->headers) {
      if (name == "Content-Type" || name == "Access-Control-Allow-Origin") continue;
      EXPECT_TRUE(kTransport.contains(name)) << "unexpected header " << name << ": " << value;
    }
  }
  // Sent again to look at the body, which the table does not compare.
  const auto large = send_request(*client, "POST", "/recall", std::string(5 << 20, ' '), auth);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->body, R"({"error":"request body too large"})");
  EXPECT_EQ(send_request(*client, "GET", "/health")->body, R"({"ok":true})") << "still serving";
}

// The HTTP library can cut a reply to the requested range by itself; the server must send its JSON
// whole. The health reply is 11 bytes long, so bytes=0-3 would cut it, and bytes=50-60 lies past
// its end and would be an error if ranges were honoured.
TEST(Serve, range_headers_are_ignored) {
  Sandbox box;
  RunningServer server = start_server(box);
  auto client = server.client();
  for (const char* range : {"bytes=0-3", "bytes=0-1,3-4", "bytes=50-60", "bytes=-2"}) {
    const auto result = send_request(*client, "GET", "/health", "", {{"Range", range}});
    ASSERT_TRUE(result) << range;
    EXPECT_EQ(result->status, 200) << range;
    EXPECT_EQ(result->body, R"({"ok":true})") << range;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json") << range;
    EXPECT_FALSE(result->has_header("Content-Range")) << range;
  }
  // A miss consists of a fingerprint of 64 characters and the hit flag, under 100 bytes in all, so
  // this range too starts past the end.
  const auto recalled = send_request(*client, "POST", "/recall", decision(), {{"Range", "bytes=200-300"}});
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->status, 200);
  EXPECT_EQ(json_of(recalled)["hit"], false) << recalled->body;
}

TEST(Serve, token_rules_over_http) {
  Sandbox box;
  box.env["ORVEX_SERVE_TOKEN"] = "tok";
  RunningServer server = start_server(box);
  auto client = server.client();
  // In the last row /health stands in the query string: the open path is judged by the path alone,
  // so the request still needs the token.
  const struct {
    const char* name;
    const char* method;
    const char* target;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"health is open", "GET", "/health", {}, 200},
      {"stats needs the token", "GET", "/stats", {}, 401},
      {"wrong token", "GET", "/stats", {{"Authorization", "Bearer nope"}}, 401},
      {"lower-case header name", "GET", "/stats", {{"authorization", "Bearer tok"}}, 200},
      {"token alone", "GET", "/stats", {{"Authorization", "tok"}}, 200},
      {"prefix twice and blanks", "GET", "/stats", {{"Authorization", "Bearer Bearer  tok  "}}, 200},
      {"lower-case bearer", "GET", "/stats", {{"Authorization", "bearer tok"}}, 401},
      {"options without credentials", "OPTIONS", "/decide", {}, 401},
      {"options with credentials", "OPTIONS", "/decide", {{"Authorization", "Bearer tok"}}, 204},
      {"unknown path without credentials", "GET", "/nope", {}, 401},
      {"query string does not open health", "GET", "/stats?/health", {}, 401},
  };
  for (const auto& c : cases) {
    const auto result = send_request(*client, c.method, c.target, "", c.headers);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(result->body, R"({"error":"unauthorized"})") << c.name;
    }
  }
  const testkit::RunResult ended = server.stop();
  // The banner contains the word "token", so a search for tok alone would find that. The line feed
  // narrows it to the token printed at the end of a line.
  EXPECT_EQ(ended.out.find("tok\n"), std::string::npos);
  EXPECT_EQ(ended.err, "");
}

// The requests build on one another: a recall that misses, a decide that misses and stores, a
// decide that hits and a recall that hits. The figures at the end depend on exactly this sequence.
TEST(Serve, decide_caches_and_recall_and_stats_follow) {
  Sandbox box;
  // Registers the schema, so that requests and commands run in this sandbox can name it by its id.
  box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
  RunningServer server = start_server(box);
  auto client = server.client();

  const Json missed = json_of(send_request(*client, "POST", "/recall", R"({"schema":"support.route","state":{"n":1}})"));
  EXPECT_EQ(missed["hit"], false);
  ASSERT_TRUE(missed["fingerprint"].is_string()) << missed;

  const auto first = send_request(*client, "POST", "/decide", R"({"schema":"support.route","state":{"n":1}})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  const Json one = json_of(first);
  EXPECT_EQ(one["cached"], false);
  EXPECT_EQ(one["source"], "mock");
  // The miss before gave the fingerprint under which the decision is now stored.
  EXPECT_EQ(one["fingerprint"], missed["fingerprint"]);

  // The same schema given inline finds the same decision.
  const Json two = json_of(send_request(*client, "POST", "/decide", decision(R"({"n":1})")));
  EXPECT_EQ(two["cached"], true);
  EXPECT_EQ(two["answers"], one["answers"]);
  EXPECT_EQ(two["fingerprint"], one["fingerprint"]);
  EXPECT_EQ(two["confidence"], 0.9);

  const Json hit = json_of(send_request(*client, "POST", "/recall", R"({"schema":"support.route@1","state":{"n":1}})"));
  // The whole object is compared, so an extra member, such as the source a decide gives, would
  // fail.
  EXPECT_EQ(hit, (Json{{"answers", one["answers"]},
                       {"cached", true},
                       {"confidence", 0.9},
                       {"fingerprint", one["fingerprint"]},
                       {"hit", true}}));

  const auto figures = send_request(*client, "GET", "/stats");
  ASSERT_TRUE(figures);
  // Two misses and two hits give 2 / 4 = 0.5. The single decision was stored by the first decide.
  EXPECT_EQ(figures->body,
            R"({"decisions":1,"est_saved_usd":0.0004,"hit_rate":0.5,"hits":2,"misses":2,"schemas":1})");

  // Decisions made through the server are in the ledger file like any other.
  server.stop();
  // The command takes the state from standard input, as the - says. It runs after the server has
  // ended, so what it finds comes from the file.
  const testkit::RunResult recalled =
      box.run({"recall", "--schema", "support.route", "--state", "-", "--json"}, R"({"n":1})");
  EXPECT_EQ(recalled.exit_code, 0) << recalled.err;
}

TEST(Serve, stats_include_decisions_another_process_appended) {
  Sandbox box;
  box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
  RunningServer server = start_server(box);
  auto client = server.client();
  // Asked before the command runs, so the server has already worked with the empty ledger and has
  // to notice the lines added later.
  EXPECT_EQ(json_of(send_request(*client, "GET", "/stats"))["decisions"], 0);
  const testkit::RunResult decided = box.run({"decide", "--schema", "support.route", "--state", "-"}, "{\"n\":2}");
  ASSERT_EQ(decided.exit_code, 0) << decided.err;
  const Json figures = json_of(send_request(*client, "GET", "/stats"));
  EXPECT_EQ(figures["decisions"], 1) << figures;
  // The command's own miss counts as well: the server takes over counts from the file, not just
  // decisions.
  EXPECT_EQ(figures["misses"], 1) << figures;
  // And the server's lookups see it too.
  EXPECT_EQ(json_of(send_request(*client, "POST", "/recall", R"({"schema":"support.route","state":{"n":2}})"))["hit"],
            true);
}

// The backend's address is a free port with nobody listening, so the connection fails at once and
// the server has to turn that into a reply.
TEST(Serve, failing_local_backend_answers_502_with_its_message) {
  Sandbox box;
  box.env["ORVEX_BACKEND"] = "local";
  box.env["ORVEX_LOCAL_URL"] = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/v1/decide";
  RunningServer server = start_server(box);
  auto client = server.client();
  const auto result = send_request(*client, "POST", "/decide", decision());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 502);
  const std::string error = json_of(result).value("error", "");
  EXPECT_TRUE(error.starts_with("local backend: ")) << error;
  EXPECT_TRUE(error.ends_with("\n" + kHint)) << error;
  // Still serving, and the attempt was counted as a miss.
  EXPECT_EQ(json_of(send_request(*client, "GET", "/stats"))["misses"], 1);
}

TEST(Serve, concurrent_clients_are_answered_one_at_a_time_without_lost_counts) {
  Sandbox box;
  RunningServer server = start_server(box);
  // Stores the shared decision and accounts for the one miss that is added to the clients' own
  // below.
  ASSERT_EQ(json_of(send_request(*server.client(), "POST", "/decide", decision(R"({"shared":true})")))["cached"], false);
  constexpr int kClients = 8;
  constexpr int kRequests = 25;
  std::vector<std::thread> clients;
  // Shared by the client threads, hence atomic; it is compared after they have been joined.
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Each thread has its own client and so its own connection, which makes the requests really
      // arrive side by side.
      auto client = server.client();
      // The rounds run from 0 to 24, so 13 are even and hit while 12 are odd and miss. An odd
      // round's state is i * 100 + n, and as n stays below 100 no two clients use the same number.
      for (int n = 0; n < kRequests; ++n) {
        // Even requests hit the shared decision; odd ones miss on a state of their own.
        const std::string state = n % 2 == 0 ? R"({"shared":true})" : "{\"client\":" + std::to_string(i * 100 + n) + "}";
        const auto result = send_request(*client, "POST", "/recall", decision(state));
        if (result && result->status == 200) ++ok;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
  const Json figures = json_of(send_request(*server.client(), "GET", "/stats"));
  // With 8 clients that makes 8 * 13 = 104 hits and 1 + 8 * 12 = 97 misses. A lost update would
  // leave either figure short.
  EXPECT_EQ(figures["hits"], kClients * 13) << figures;
  EXPECT_EQ(figures["misses"], 1 + kClients * 12) << figures;
  server.stop();
  // The file holds the same counts as the server did.
  const testkit::RunResult stats = box.run({"stats"});
  EXPECT_NE(stats.out.find(std::to_string(kClients * 13)), std::string::npos) << stats.out;
}

// How many hit lines of ledger.log name the fingerprint (any, when empty).
std::size_t hit_lines(const Sandbox& box, const std::string& fingerprint = "") {
  // Reads the log afresh on each call, so a count taken while the server runs stands for that
  // moment.
  std::istringstream lines(box.read(box.data / "ledger.log"));
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    // The kind of line is known by how it begins, while the fingerprint may stand anywhere in it.
    if (line.starts_with(R"({"t":"hit",)") && line.find(fingerprint) != std::string::npos) ++count;
  }
  return count;
}

// The server answers the requests waiting at a time together and appends
// their hits in one go: under concurrent clients every hit reply is still
// the one a lone request gets, its line is in the log by the time the client
// reads the reply, and the counts add up.
TEST(Serve, concurrent_hits_are_in_the_log_before_their_replies_and_answered_as_alone) {
  Sandbox box;
  box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
  RunningServer server = start_server(box);
  constexpr int kClients = 8;
  constexpr int kRounds = 12;
  const auto state_of = [](int client) { return "{\"client\":" + std::to_string(client) + "}"; };

  // One decision per client and one they share; a hit on each is answered
  // as the decision was, with "hit" in place of "source".
  struct Known {
    // The reply expected for a hit is kept as full text, so the comparison covers the order of
    // members and the way numbers are written too.
    std::string fingerprint, hit_reply;
  };
  std::vector<Known> known;
  // Runs up to and including kClients, which makes nine decisions: 0 to 7 belong to one client
  // each and number 8 is shared.
  for (int client = 0; client <= kClients; ++client) {
    const auto decided = send_request(*server.client(), "POST", "/decide", decision(state_of(client)));
    ASSERT_TRUE(decided && decided->status == 200);
    const std::string& body = decided->body;
    // Everything before this point is the answers member as the server wrote it. The expected hit
    // reply keeps those bytes and continues with cached set to true, the confidence, the
    // fingerprint and hit.
    const std::size_t tail = body.find(R"(,"cached":false,)");
    ASSERT_TRUE(body.starts_with(R"({"answers":)") && tail != std::string::npos) << body;
    const std::string fingerprint = json_of(decided)["fingerprint"];
    known.push_back({fingerprint, body.substr(0, tail) + R"(,"cached":true,"confidence":0.9,"fingerprint":")" +
                                      fingerprint + R"(","hit":true})"});
  }
  // A reference into the vector, valid because nothing is added to it from here on.
  const Known& shared = known[kClients];

  std::vector<std::thread> clients;
  // The threads only count what went wrong, and the test judges the counts after joining them.
  std::atomic<int> hits{0}, misses{0}, wrong{0}, ahead_of_log{0};
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      auto connection = server.client();
      // No other thread recalls this client's state, so the log must hold at least this many hit
      // lines for its fingerprint once the reply is read.
      std::size_t own_hits = 0;
      for (int round = 0; round < kRounds; ++round) {
        const auto own = send_request(*connection, "POST", "/recall", decision(state_of(client)));
        if (!own || own->body != known[client].hit_reply) ++wrong;
        // Its line was written before the reply was sent.
        if (hit_lines(box, known[client].fingerprint) < ++own_hits) ++ahead_of_log;
        const auto common = send_request(*connection, "POST", "/recall", decision(state_of(kClients)));
        if (!common || common->body != shared.hit_reply) ++wrong;
        // Client and round together make a state that nobody has decided, so this recall has to
        // miss among the hits waiting beside it.
        const std::string fresh = "{\"client\":" + std::to_string(client) + ",\"round\":" + std::to_string(round) + "}";
        const auto missed = send_request(*connection, "POST", "/recall", decision(fresh));
        if (!missed || json_of(missed)["hit"] != false) ++wrong;
        if (round % 4 == 0 && send_request(*connection, "GET", "/stats")->status != 200) ++wrong;
        // Adds the two hits this round should have made, whatever the replies were; the check on
        // wrong replies tells whether they were hits.
        hits += 2;
        ++misses;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0) << "replies other than a lone request gets";
  EXPECT_EQ(ahead_of_log.load(), 0) << "hit replies read before their line was in the log";
  const Json figures = json_of(send_request(*server.client(), "GET", "/stats"));
  // With 8 clients and 12 rounds of two hits each, this comes to 192. The misses are the 9 first
  // decides plus 96 fresh states, 105 in all.
  EXPECT_EQ(figures["hits"], hits.load()) << figures;
  EXPECT_EQ(figures["misses"], kClients + 1 + misses.load()) << figures;
  EXPECT_EQ(hit_lines(box), static_cast<std::size_t>(hits.load()));
  for (const Known& decided : known) {
    // The shared decision is told apart by its address, which works because the loop goes over
    // references. It was hit by all clients, 8 * 12 = 96 times, the others 12 times each.
    EXPECT_EQ(hit_lines(box, decided.fingerprint), &decided == &shared ? kClients * kRounds : kRounds);
  }
}

// The listener is a module the program opens for `serve` only: found beside
// the executable or where an install puts it, and a clear failure otherwise.
// A module whose bytes are not the ones built with the program (cut short by
// an interrupted copy, altered, another build) is refused before it is opened.
TEST(Serve, server_module_is_found_where_installed_and_refused_when_missing_or_damaged) {
  const std::filesystem::path built = testkit::orvex_binary();
  const std::string module_bytes = Sandbox().read(built.parent_path() / "orvex-serve.so");
  // Above 8192 bytes half of the module is more than 4096, so the two shortened copies below are
  // different cases.
  ASSERT_GT(module_bytes.size(), 8192u);
  // Changes the lowest bit of one byte and leaves the length alone, so a check of the size would
  // not notice.
  const auto flip_middle_byte = [](std::string bytes) {
    bytes[bytes.size() / 2] ^= 0x01;
    return bytes;
  };
  const std::string missing =
      "orvex: serve: the server module orvex-serve.so is missing (it belongs beside the orvex executable or in "
      "../lib/orvex/)\n";
  // A fragment: in the message it follows the module's path and comes before the advice to
  // reinstall.
  const std::string damaged = " is damaged or belongs to another build of orvex";
  const struct {
    const char* name;
    std::optional<std::string> module_place;  // relative to the copy's bin/
    std::string module;                       // the bytes put there
    std::string error;                        // empty: serves
  } cases[] = {
      {"installed layout", "../lib/orvex/orvex-serve.so", module_bytes, ""},
      {"beside the executable", "orvex-serve.so", module_bytes, ""},
      {"missing", std::nullopt, "", missing},
      {"cut to its first 4096 bytes", "orvex-serve.so", module_bytes.substr(0, 4096), damaged},
      {"cut to half", "orvex-serve.so", module_bytes.substr(0, module_bytes.size() / 2), damaged},
      {"last byte missing", "orvex-serve.so", module_bytes.substr(0, module_bytes.size() - 1), damaged},
      {"one bit changed", "orvex-serve.so", flip_middle_byte(module_bytes), damaged},
      {"a byte added", "orvex-serve.so", module_bytes + '\0', damaged},
      {"empty", "orvex-serve.so", "", damaged},
      {"not a module", "orvex-serve.so", "not a module", damaged},
      {"damaged where installed", "../lib/orvex/orvex-serve.so", module_bytes.substr(0, 4096), damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::filesystem::path bin = box.root / "bin";
    std::filesystem::create_directories(bin);
    // The program is copied into a bin directory of its own, so the search for the module starts
    // from the copy and does not find the one beside the built program.
    std::filesystem::copy_file(built, bin / "orvex");
    if (c.module_place) {
      const std::filesystem::path place = bin / *c.module_place;
      std::filesystem::create_directories(place.parent_path());
      box.write(place, c.module);
    }
    const int port = testkit::free_port();
    if (c.error.empty()) {
      // Started in the background because this one keeps serving; the first line of output is
      // proof enough that the module was opened.
      testkit::Background server({(bin / "orvex").string(), "serve", "--port", std::to_string(port)}, box.env, box.work);
      EXPECT_TRUE(server.read_stdout_lines(1).starts_with("orvex serving on http://127.0.0.1:"));
      continue;
    }
    // Run to its end, unlike the case above: without a usable module the program has to give up by
    // itself, with exit code 2 and nothing on standard output.
    const testkit::RunResult ran =
        testkit::run_program({(bin / "orvex").string(), "serve", "--port", std::to_string(port)}, box.env, box.work);
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_EQ(ran.out, "");
    // The missing case has no module place, so it must not reach the branch below, which reads
    // that place.
    if (c.error == missing) {
      EXPECT_EQ(ran.err, missing);
    } else {
      EXPECT_TRUE(ran.err.starts_with("orvex: serve: the server module ")) << ran.err;
      // Just the end of the path is compared, because the sandbox's own directory differs from run
      // to run.
      const std::string shown_place =
          c.module_place->starts_with("../") ? "/lib/orvex/orvex-serve.so" : "/bin/orvex-serve.so";
      EXPECT_NE(ran.err.find(shown_place + c.error), std::string::npos) << ran.err;
      EXPECT_TRUE(ran.err.ends_with("; reinstall orvex\n")) << ran.err;
    }
  }
}

// The three values are above the highest port 65535, not a number, and below zero. None stops the
// program; it goes on to ORVEX_PORT instead.
TEST(Serve, port_option_falls_back_to_the_environment) {
  Sandbox box;
  for (const char* bad : {"70000", "abc", "-1"}) {
    const int port = testkit::free_port();
    box.env["ORVEX_PORT"] = std::to_string(port);
    // Not the plain start helper, since that one passes a --port of its own.
    RunningServer server = start_server_with(box, {"--port", bad}, port);
    EXPECT_TRUE(server.banner.starts_with("orvex serving on http://127.0.0.1:" + std::to_string(port) + "\n"))
        << bad << ": " << server.banner;
    EXPECT_EQ(json_of(send_request(*server.client(), "GET", "/health"))["ok"], true) << bad;
  }
}

TEST(Serve, port_defaults_to_9000_when_neither_source_parses) {
  // One case has a port out of range and no variable, the other no option and a variable that is
  // not a number. Both leave the program with its default.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> env_port;
  } cases[] = {{{"--port", "70000"}, std::nullopt}, {{}, "abc"}};
  for (const auto& c : cases) {
    // The default port is fixed, so the test cannot move to another when something else on the
    // machine uses it.
    if (!port_is_free(9000)) GTEST_SKIP() << "port 9000 is in use on this machine";
    Sandbox box;
    box.env.erase("ORVEX_PORT");
    if (c.env_port) box.env["ORVEX_PORT"] = *c.env_port;
    RunningServer server = start_server_with(box, c.args, 9000);
    const testkit::RunResult ended = server.stop();
    // Another program may take the port after the check above and before the server binds it,
    // which is no fault of the server.
    if (ended.err.find("Address already in use") != std::string::npos) GTEST_SKIP() << "port 9000 was taken";
    EXPECT_TRUE(ended.out.starts_with("orvex serving on http://127.0.0.1:9000\n")) << ended.out << ended.err;
  }
}

TEST(Serve, port_zero_reports_the_port_actually_bound) {
  Sandbox box;
  // The port is not known yet, so 0 is recorded for now and the real one is read from the banner.
  RunningServer server = start_server_with(box, {"--port", "0"}, 0);
  const std::string prefix = "orvex serving on http://127.0.0.1:";
  ASSERT_TRUE(server.banner.starts_with(prefix)) << server.banner;
  // What follows the prefix is the number and then the rest of the banner; stoi stops at the line
  // feed.
  const int port = std::stoi(server.banner.substr(prefix.size()));
  EXPECT_GT(port, 0);
  // Has to be set before a client is made, which would otherwise still go by the 0 recorded at the
  // start.
  server.port = port;
  EXPECT_EQ(json_of(send_request(*server.client(), "GET", "/health"))["ok"], true);
}

TEST(Serve, taken_port_fails_before_printing_anything) {
  Sandbox box;
  {
    HeldPort held;
    // The start helper also returns when the process ends, so a server that fails without a banner
    // does not leave the test waiting.
    RunningServer server = start_server_with(box, {"--port", std::to_string(held.port)}, held.port);
    const testkit::RunResult ended = server.stop();
    EXPECT_EQ(ended.exit_code, 2);
    // An empty standard output shows that the banner is printed after the port is secured, so a
    // script that reads the banner can rely on it.
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "orvex: serve: cannot listen on 127.0.0.1:" + std::to_string(held.port) +
                             ": Address already in use\n");
  }
  // A second server cannot share the port of a running one either.
  RunningServer first = start_server(box);
  // The first server is still running here, and the second has to fail in the same way as with a
  // plain socket on the port.
  const testkit::RunResult second = box.run({"serve", "--port", std::to_string(first.port)});
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "orvex: serve: cannot listen on 127.0.0.1:" + std::to_string(first.port) +
                            ": Address already in use\n");
}

}  // namespace
}  // namespace orvex
