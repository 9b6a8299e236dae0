// Door: the replies of a model server (local backend), of the hosted model
// API (zarn backend) and of the hosted catalogue, read by their clients. A
// loopback server in this process answers each request with the input.
// Input: one byte (low two bits: which client), one byte (the status, from
// kStatuses), then the reply body. Properties:
// - the clients never throw; a status of 400 or more fails (the catalogue:
//   except 402) with its prefix and the status or the service's message;
// - a backend reply is read when, and only when, its body is JSON: local
//   answers are its "answers" or the whole body, zarn answers its "answers"
//   (else {}) and its source "model" (else "zarn"); the catalogue reads a
//   body that is not JSON as {};
// - a backend's answers, stored as a decision, read back from the ledger line
//   as they came.
#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "decide/decide.h"
#include "commons/hosted.h"
#include "fuzz_support.h"
#include "schema/schema.h"
#include "store/record.h"
#include "util/json.h"

using namespace orvex;
using orvex::fuzz::require;

namespace {

constexpr int kStatuses[] = {200, 200, 201, 204, 299, 302, 400, 401, 402, 404, 409, 500, 502, 503, 100, 600};

struct Reply {
  int status = 200;
  std::string body;
};

// The loopback server and the reply it gives next.
class ReplyServer {
 public:
  ReplyServer() {
    const auto handle = [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.status = next_.status;
      response.set_content(next_.body, "application/json");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReplyServer() {
    server_.stop();
    thread_.join();
  }
  void set(Reply reply) {
    std::lock_guard lock(mutex_);
    next_ = std::move(reply);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  Reply next_;
};

ReplyServer* server = nullptr;

const Schema& schema() {
  static const Schema schema = *validate_schema(Json::parse(
      R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","technical"]}}})"));
  return schema;
}

// The answers, stored as a fresh decision, come back from the ledger line.
// decide refuses answers nested deeper than a line may hold before it stores
// anything; every answer it takes must read back.
void check_stored(const Json& answers) {
  // (The depth rule counts an empty innermost array or object as a level,
  // which the line reader does not, so it may refuse one level early.)
  if (const auto fits = check_answers_depth(answers); !fits) return;
  const DecisionRecord record = fresh_record("default", schema(), Json{{"text", "hi"}}, answers, "local");
  const auto back = from_line(put_line(record));
  require(back.has_value(), "a backend's answers are stored in a line the ledger reads", put_line(record));
  require(std::get<PutOp>(*back).r.answers == answers, "stored answers read back as they came");
}

void check_backend(const std::string& kind, const Reply& reply) {
  BackendSettings settings;
  settings.name = kind;
  settings.local_url = server->url("/v1/decide");
  settings.zarn_url = server->url("/v1/mainvane");
  settings.zarn_key = "k";
  const auto body = parse_json(reply.body);
  const auto result = ask_backend(schema(), Json{{"text", "hi"}}, settings);
  const std::string prefix = kind + " backend: ";
  if (reply.status >= 400) {
    require(!result && result.error().message.starts_with(prefix + "HTTP " + std::to_string(reply.status)),
            "a failing status fails with the status", result ? "accepted" : result.error().message);
    return;
  }
  if (!body) {
    require(!result && result.error().message.starts_with(prefix + "bad response: "), "a body that is not JSON fails",
            result ? "accepted" : result.error().message);
    return;
  }
  require(result.has_value(), "a JSON reply with a good status is read", result ? "" : result.error().message);
  if (kind == "local") {
    const Json* answers = member(*body, "answers");
    require(result->answers == (answers ? *answers : *body) && result->source == "local", "local reply");
  } else {
    const Json* answers = member(*body, "answers");
    require(result->answers == (answers ? *answers : Json::object()) &&
                result->source == string_member(*body, "model").value_or("zarn"),
            "zarn reply");
  }
  check_stored(result->answers);
}

void check_catalogue(const Reply& reply) {
  const HostedConfig config = hosted_config(server->url("/api"), std::string("k"));
  const auto result = hosted_request(config, "GET", "/v1/usage");
  const auto body = parse_json(reply.body);
  const Json read = body ? *body : Json::object();
  if (reply.status >= 400 && reply.status != 402) {
    require(!result.has_value(), "a failing status fails");
    const auto message = string_member(read, "message");
    require(result.error() == (message && !message->empty()
                                   ? *message
                                   : "GET /v1/usage -> HTTP " + std::to_string(reply.status)),
            "the failure is the service's message or the status", result.error());
    return;
  }
  require(result.has_value(), "a good status is a reply", result ? "" : result.error());
  require(result->status == reply.status && result->body == read, "the reply's status and body");
  if (const Json* balance = member(result->body, "balance_micros")) (void)format_money(*balance);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server = new ReplyServer();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Reply reply{kStatuses[data[1] % std::size(kStatuses)], std::string(fuzz::bytes_of(data + 2, size - 2))};
  // Statuses without a body in HTTP (1xx, 204) are not what these readers meet.
  if (reply.status < 200 || reply.status == 204 || reply.status >= 600) reply.status = 200;
  server->set(reply);
  switch (data[0] & 3) {
    case 0:
    case 3:
      check_backend("local", reply);
      break;
    case 1:
      check_backend("zarn", reply);
      break;
    case 2:
      check_catalogue(reply);
      break;
  }
  return 0;
}
