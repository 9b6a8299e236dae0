// Door: an HTTP request from any local program, through the server's routes
// (authorisation, the route table, decide, recall, stats) without a socket.
// Input: one byte (method: its low three bits pick one of kMethods; bit 3
// sets a server token), then target, 0xFF, header lines ("name:value"),
// 0xFF, body. Properties:
// - no request throws or answers anything but 200, 204, 400, 401, 404 or 502
//   (a fault would answer 500);
// - every answer but 204 is a JSON object, every error one has "error";
// - with a token, a request that does not carry it gets 401 (but /health);
// - a request answered 400, 401 or 404 leaves every file untouched;
// - a decision answered 200 is then recalled with the same fingerprint and
//   answers, and is in the ledger when it is reopened.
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
  const int s = reply.status;
  require(s == 200 || s == 204 || s == 400 || s == 401 || s == 404 || s == 502, "a status of the route table",
          std::to_string(s) + " " + reply.body);
  if (s == 204) {
    require(reply.body.empty(), "204 has no body", reply.body);
    return reply;
  }
  const auto body = parse_json(reply.body);
  require(body && body->is_object(), "every answer is a JSON object", reply.body);
  if (s >= 400) require(member(*body, "error") && (*body)["error"].is_string(), "an error answer says why");
  return reply;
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

  fuzz::ScratchDir dir;
  Ledger ledger = Ledger::open(dir.path());
  ApiContext context{ledger, service(), token};
  const auto before = fuzz::snapshot(dir.path());
  const ApiReply reply = answer_checked(request, context);

  const std::string_view path = path_of(request.target);
  bool carries_token = false;
  for (const auto& [name, value] : request.headers) {
    carries_token |= is_authorised("/", {{name, value}}, token);
  }
  if (token && path != "/health" && !carries_token) {
    require(reply.status == 401, "a request without the token is refused", reply.body);
  }
  if (reply.status == 400 || reply.status == 401 || reply.status == 404) {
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
