// Door: an HTTP request from any local program, through the server's routes
// (the access rules, the route table, decide, recall, stats) without a socket.
// Input: one byte (its low three bits pick one of kMethods; bit 3 sets a
// server token; bits 4-5 pick one of kSites), then target, 0xFF, header lines
// ("name:value"), 0xFF, body. Properties, each stated from the access rules
// and the route table the server itself uses (serve/access.h, serve/routes.h):
// - no request throws (a fault would answer 500);
// - the access rules come first, in the server's order: a page or host name
//   of another site (foreign_site) gets 403 with its reason, whatever the
//   token; else a browser's preflight gets 204; else a request without the
//   token (is_authorised) gets 401 "unauthorized";
// - an admitted request gets 204 for OPTIONS, a status its entry of kRoutes
//   lists, or 404 "not found" when the table has no entry;
// - every answer but 204 is a JSON object, every error one has "error";
// - a request answered 204 (no route runs for it), 400, 401, 403 or 404 leaves
//   every file untouched;
// - a decision answered 200 is then recalled with the same fingerprint and
//   answers, and is in the ledger when it is reopened.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "serve/routes.h"
#include "serve/serve.h"
#include "store/ledger.h"
#include "util/json.h"

using namespace orvex;
using orvex::fuzz::require;

namespace {

constexpr std::string_view kMethods[] = {"GET", "POST", "OPTIONS", "PUT", "DELETE", "HEAD", "BREW", "POST"};
constexpr std::string_view kToken = "s3cret";

// The servers a request may reach: one that checks nothing of the site, one
// on a loopback address (checks the Host header), and two that let pages
// elsewhere in (a listed origin and "null"; any origin).
const SiteAccess kSites[] = {
    {},
    {true, {"127.0.0.1", "127.0.0.1"}, {}},
    {true, {"127.0.0.1", "127.0.0.1"}, {"https://app.example.com", "null"}},
    {false, {"0.0.0.0", "0.0.0.0"}, {"*"}},
};

HeaderList header_list(std::string_view text) {
  HeaderList headers;
  for (std::string_view line : fuzz::split(text, '\n')) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  return headers;
}

ApiReply answer_checked(const ApiRequest& request, ApiContext& context) {
  ApiReply reply;
  try {
    reply = answer(request, context);
  } catch (const std::exception& e) {
    fuzz::property_failed("no request throws (the server would answer 500)", e.what());
  }
  if (reply.status == 204) {
    require(reply.body.empty(), "204 has no body", reply.body);
    return reply;
  }
  const auto body = parse_json(reply.body);
  require(body && body->is_object(), "every answer is a JSON object", reply.body);
  if (reply.status >= 400) require(member(*body, "error") && (*body)["error"].is_string(), "an error answer says why");
  return reply;
}

// What the access rules and the route table say of a request, in the order
// the server applies them; `route` is set when a route runs.
struct Expected {
  std::optional<ApiReply> exactly;  // the whole answer, when the rules fix it
  const Route* route = nullptr;
};

Expected expected_answer(const ApiRequest& request, const std::optional<std::string>& token, const SiteAccess& site) {
  if (const auto refused = foreign_site(request.headers, site)) return {error_reply(403, *refused)};
  if (is_preflight(request)) return {};  // 204 with the preflight's headers, checked by the caller
  const Route* route = find_route(request.method, path_of(request.target));
  // The model routes take the token from a header of their own.
  const bool authorised = route != nullptr && route->token_header != "Authorization"
                              ? carries_token(route->token_header, request.headers, token)
                              : is_authorised(path_of(request.target), request.headers, token);
  if (!authorised) return {error_reply(401, "unauthorized")};
  if (request.method == "OPTIONS") return {ApiReply{204, ""}};
  if (route == nullptr) return {error_reply(404, "not found")};
  return {std::nullopt, route};
}

void check_against_the_rules(const ApiRequest& request, const ApiReply& reply, const std::optional<std::string>& token,
                             const SiteAccess& site) {
  const Expected expected = expected_answer(request, token, site);
  const std::string shown = std::to_string(reply.status) + " " + reply.body;
  if (expected.exactly) {
    require(reply.status == expected.exactly->status && reply.body == expected.exactly->body,
            "the access rules and the route table decide the answer, in the server's order",
            shown + "\nexpected " + std::to_string(expected.exactly->status) + " " + expected.exactly->body);
  } else if (expected.route == nullptr) {
    require(reply.status == 204 && !reply.headers.empty(), "a browser's preflight is answered with its headers",
            shown);
  } else {
    const auto& statuses = expected.route->statuses;
    require(std::find(statuses.begin(), statuses.end(), reply.status) != statuses.end(),
            "a route answers a status its entry of the route table lists", shown);
  }
}

// Registered schemas come from the service's data directory; decisions from
// the mock.
const DecisionService& service() {
  static fuzz::ScratchDir home;
  static const DecisionService service = [] {
    const auto data = home.path() / "data";
    std::filesystem::create_directories(data / "schemas");
    fuzz::write_file_bytes(data / "schemas" / "support.route.json",
                           R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice",)"
                           R"("options":["billing","technical"]}},"redaction":{"drop":["ticket_id"]}})");
    DecisionService made;
    made.data_dir = data;
    made.default_model = "default";
    made.backend.name = "mock";
    // The model routes relay to these: nothing listens there, and nothing
    // leaves the machine.
    made.backend.local_url = "http://127.0.0.1:1/v1/decide";
    made.backend.zarn_url = "http://127.0.0.1:1/v1/mainvane";
    return made;
  }();
  return service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto parts = fuzz::split(fuzz::bytes_of(data + 1, size - 1), '\xff');
  ApiRequest request;
  request.method = std::string(kMethods[data[0] & 7]);
  request.target = std::string(parts[0]);
  if (parts.size() > 1) request.headers = header_list(parts[1]);
  if (parts.size() > 2) request.body = std::string(parts[2]);
  std::optional<std::string> token;
  if (data[0] & 8) token = std::string(kToken);
  const SiteAccess& site = kSites[(data[0] >> 4) & 3];

  fuzz::ScratchDir dir;
  Ledger ledger = Ledger::open(dir.path());
  ApiContext context{ledger, service(), token, site};
  const auto before = fuzz::snapshot(dir.path());
  const ApiReply reply = answer_checked(request, context);
  check_against_the_rules(request, reply, token, site);

  const std::string_view path = path_of(request.target);
  if (reply.status == 204 || reply.status == 400 || reply.status == 401 || reply.status == 403 ||
      reply.status == 404) {
    require(fuzz::snapshot(dir.path()) == before, "a refused request leaves every file untouched", reply.body);
  }

  if (reply.status == 200 && request.method == "POST" && path == "/decide") {
    const Json decided = *parse_json(reply.body);
    ApiRequest again = request;
    again.target = "/recall";
    const Json recalled = *parse_json(answer_checked(again, context).body);
    require(recalled.value("hit", false), "a decision is recalled at once", compact(recalled));
    require(recalled["fingerprint"] == decided["fingerprint"] && recalled["answers"] == decided["answers"],
            "recall answers what decide answered", compact(recalled) + "\n" + compact(decided));
    Ledger reopened = Ledger::open(dir.path());
    require(reopened.lookup(decided["fingerprint"].get<std::string>()).has_value(),
            "a decision is in the reopened ledger", compact(decided));
  }
  if (reply.status == 200 && request.method == "GET" && path == "/stats") {
    const Json figures = *parse_json(reply.body);
    require(figures["decisions"] == ledger.record_count(), "stats counts the held decisions", reply.body);
  }
  return 0;
}
