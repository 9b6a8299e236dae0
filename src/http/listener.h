// The HTTP listener both servers stand on: it accepts connections, gives each
// a thread of its own (up to a bound), reads requests under deadlines and
// size limits, and hands each whole request to the server's handlers. What
// the server answers is its own; how a connection is read, kept and closed is
// decided here, the same way for every server.
//
// Every request reaches the handlers whatever its method, with its body read
// by one rule: by Content-Length, by chunked coding, or none when it declares
// neither (a request then has an empty body and is answered at once). A
// request the listener cannot take (a malformed head, a head or body that
// does not arrive in time, a body over the limit, a target too long) is
// answered with the server's own refusal for that status and its connection
// closed, since where the next request would start is then unknown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string method;  // as the client sent it
  std::string target;  // the request target as sent: path and query
  std::string path;    // the target's path, percent-decoded, without the query
  Headers headers;     // ordered by name (in any letter case), values of one name as they came
  std::string remote_address;

  // The first value of the header `name` (in any letter case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct Request {
  RequestHead head;
  std::string body;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  Headers headers;  // sent after Content-Type, in this order
  std::string body;
};

struct Limits {
  // Connections served at once, each on a thread of its own; later ones wait
  // to be served until one ends. Far above what slow or idle clients can hold
  // before the deadlines below cut them off.
  std::size_t connections = 1024;
  // A body above this is refused with 413 as soon as it is known to be: at
  // once when its declared length says so, else when the bytes that arrived pass it.
  std::size_t max_body_bytes = 1 << 20;
  // A request's head must be whole this soon after its first byte, and its
  // body this soon after the head, however the client spaces its bytes.
  std::chrono::milliseconds head_deadline{5'000};
  std::chrono::milliseconds body_deadline{10'000};
  // A kept-alive connection with no new request for this long is closed.
  std::chrono::milliseconds keep_alive{5'000};
  std::size_t keep_alive_requests = 1'000;
  // How long one write of an answer may wait for the client to take it.
  std::chrono::milliseconds write_timeout{10'000};
};

// The statuses the listener refuses a request with on its own.
inline constexpr int kMalformed = 400;
inline constexpr int kTimedOut = 408;
inline constexpr int kBodyTooLarge = 413;
inline constexpr int kTargetTooLong = 414;
// What a handler that threw is answered with.
inline constexpr int kHandlerFailed = 500;

struct Handlers {
  // Called once the head of a request that carries a body is read, before
  // any byte of that body: an answer here refuses the request, its body is
  // never read and the connection closes. May be empty.
  std::function<std::optional<Response>(const RequestHead&)> check_head;
  // Answers one whole request. Runs on the connection's thread, which waits.
  std::function<Response(Request&&)> answer;
  // The server's answer to a request the listener refuses with `status`
  // (one of the statuses above). `head` is what was read of the request: none
  // when its head did not arrive in time, possibly partial when it is malformed.
  std::function<Response(const RequestHead* head, int status)> refuse;
};

class Listener {
 public:
  Listener(Limits limits, Handlers handlers);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds the listening socket to `host` (a name or a numeric address) and
  // `port` (0: any free port): the port bound, or why it could not be bound.
  std::expected<std::uint16_t, std::string> bind(const std::string& host, std::uint16_t port);
  // The numeric address the socket is bound to ("127.0.0.1", "::1"); empty before.
  std::string bound_address() const;

  // Serves until stop(): returns once the listening socket is closed and
  // every connection has ended (a request being answered finishes first).
  void run();
  // Stops accepting; idle connections close within a fraction of a second.
  // Safe from any thread, before, during or after run().
  void stop();
  bool running() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace orvex::http
