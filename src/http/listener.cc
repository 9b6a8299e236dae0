#include "http/listener.h"

#include <netdb.h>
#include <sys/socket.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <thread>

#include "http/connection.h"

namespace orvex::http {
namespace {

// What the listener knows about the request being answered on this thread.
struct Exchange {
  std::string method;  // as the client sent it (the parser is shown POST)
  ConnectionStream* stream = nullptr;
  bool answered = false;  // the response holds an answer of ours
  bool close = false;     // the connection closes once the answer is written
  bool unread = false;    // bytes of this request may still be coming
};
thread_local Exchange* current = nullptr;

// Matches every path the parser hands over, line breaks included.
constexpr const char* kAnyPath = R"([\s\S]*)";

// A request says where its body ends by Content-Length or by chunked coding;
// with neither it has none (HTTP/1.1), and any other transfer coding leaves
// its end unknown.
enum class BodyFraming { none, length, chunked, unknown };

BodyFraming body_framing(const httplib::Request& request) {
  if (request.has_header("Transfer-Encoding")) {
    const std::string coding = request.get_header_value("Transfer-Encoding");
    return ::strcasecmp(coding.c_str(), "chunked") == 0 ? BodyFraming::chunked : BodyFraming::unknown;
  }
  return request.has_header("Content-Length") ? BodyFraming::length : BodyFraming::none;
}

// The declared length: none when it is no number; a length too large to
// hold is as good as too large.
std::optional<std::uint64_t> declared_length(const std::string& text) {
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  if (error != std::errc{}) return std::nullopt;
  return length;
}

RequestHead head_of(const httplib::Request& request) {
  RequestHead head;
  head.method = current && !current->method.empty() ? current->method : request.method;
  head.target = request.target;
  head.path = request.path;
  head.headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) head.headers.emplace_back(name, value);
  head.remote_address = request.remote_addr;
  return head;
}

// Puts `reply` in the response. The parser was shown every request as POST;
// the answer is written for the method the client sent (an answer to HEAD
// goes without its body). Answers are whole documents, never files: a Range
// header is ignored, as HTTP allows (left in place, the library would cut the
// body to the range, or make a multipart document of it).
void put(const httplib::Request& request, httplib::Response& response, const Response& reply) {
  auto& mutable_request = const_cast<httplib::Request&>(request);  // the library's own, handed over as const
  if (current && !current->method.empty()) mutable_request.method = current->method;
  mutable_request.ranges.clear();
  response.status = reply.status;
  response.headers.clear();
  response.set_header("Content-Type", reply.content_type);
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  response.body = reply.body;
  if (current) {
    current->answered = true;
    // (A client that asked to close is told so by the library already.)
    if (current->close && request.get_header_value("Connection") != "close") response.set_header("Connection", "close");
  }
}

// Marks the connection to close after this answer, with the rest of the
// request possibly still on its way.
void close_unread() {
  if (!current) return;
  current->close = true;
  current->unread = true;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    default: return "Error";
  }
}

// Writes an answer on a connection whose request never became one the
// parser could take (its head did not arrive in time), then it closes.
void write_bare(ConnectionStream& stream, const Response& reply) {
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  text += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t wrote = stream.write(text.data() + sent, text.size() - sent);
    if (wrote <= 0) return;
    sent += static_cast<std::size_t>(wrote);
  }
}

// SO_REUSEADDR alone: a restart may reuse the port while old connections
// linger, but a second live server cannot share it (SO_REUSEPORT, the
// library's default, would let two servers split one port's requests).
void reuse_address_only(socket_t socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The library reports a name that does not resolve like any other failure,
// leaving errno at whatever its lookup last set; the resolver's own text says
// what went wrong.
std::expected<void, std::string> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status == 0) {
    ::freeaddrinfo(found);
    return {};
  }
  std::string reason = ::gai_strerror(status);
  if (status == EAI_SYSTEM) reason += std::string(": ") + std::strerror(errno);
  return std::unexpected("the host name could not be resolved: " + reason);
}

}  // namespace

std::optional<std::string> RequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

struct Listener::Server final : httplib::Server {
  Server(Limits limits, http::Handlers handlers);

  bool process_and_close_socket(socket_t sock) override;
  bool stopped() const { return svr_sock_ == INVALID_SOCKET; }
  socket_t listening_socket() const { return svr_sock_; }

  void answer(const httplib::Request& request, httplib::Response& response, Request&& whole);
  void refuse(const httplib::Request& request, httplib::Response& response, int status);
  void read_body_and_answer(const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& read);
  HandlerResponse before_body(const httplib::Request& request, httplib::Response& response);
  HandlerResponse after_library_refusal(const httplib::Request& request, httplib::Response& response);

  const Limits limits;
  const http::Handlers handlers;
  std::atomic<bool> stop_asked = false;
  std::atomic<bool> run_active = false;
};

Listener::Server::Server(Limits limits_in, http::Handlers handlers_in)
    : limits(limits_in), handlers(std::move(handlers_in)) {
  set_socket_options(reuse_address_only);
  const std::size_t connections = limits.connections;
  new_task_queue = [connections] { return new ConnectionThreads(connections); };
  // Without it a keep-alive client waits on delayed acknowledgements for every answer.
  set_tcp_nodelay(true);
  set_payload_max_length(limits.max_body_bytes);
  set_keep_alive_max_count(limits.keep_alive_requests);
  // Only for what answers tell clients (Keep-Alive: timeout=…): the wait itself is ours.
  set_keep_alive_timeout(std::chrono::ceil<std::chrono::seconds>(limits.keep_alive).count());
  Post(kAnyPath, [this](const httplib::Request& request, httplib::Response& response,
                        const httplib::ContentReader& read) { read_body_and_answer(request, response, read); });
  set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) { return before_body(request, response); });
  set_error_handler(HandlerWithResponse([this](const httplib::Request& request, httplib::Response& response) {
    return after_library_refusal(request, response);
  }));
}

void Listener::Server::answer(const httplib::Request& request, httplib::Response& response, Request&& whole) {
  const RequestHead head = whole.head;
  try {
    put(request, response, handlers.answer(std::move(whole)));
  } catch (const std::exception&) {
    close_unread();
    put(request, response, handlers.refuse(&head, kHandlerFailed));
  }
}

void Listener::Server::refuse(const httplib::Request& request, httplib::Response& response, int status) {
  const RequestHead head = head_of(request);
  close_unread();
  put(request, response, handlers.refuse(&head, status));
}

// Runs once the head is read, before any byte of the body.
httplib::Server::HandlerResponse Listener::Server::before_body(const httplib::Request& request,
                                                              httplib::Response& response) {
  switch (body_framing(request)) {
    case BodyFraming::none:
      // Nothing follows the head: answered now, not after waiting for bytes
      // the client never means to send.
      answer(request, response, Request{head_of(request), {}});
      return HandlerResponse::Handled;
    case BodyFraming::unknown:
      refuse(request, response, kMalformed);
      return HandlerResponse::Handled;
    case BodyFraming::length: {
      const auto length = declared_length(request.get_header_value("Content-Length"));
      if (!length) {
        refuse(request, response, kMalformed);
        return HandlerResponse::Handled;
      }
      if (*length > limits.max_body_bytes) {
        refuse(request, response, kBodyTooLarge);
        return HandlerResponse::Handled;
      }
      break;
    }
    case BodyFraming::chunked:
      break;
  }
  if (handlers.check_head) {
    if (auto refusal = handlers.check_head(head_of(request))) {
      close_unread();
      put(request, response, *refusal);
      return HandlerResponse::Handled;
    }
  }
  return HandlerResponse::Unhandled;
}

// Reads the body as it comes, counting its bytes however it is framed, and
// stops at the first byte past the limit.
void Listener::Server::read_body_and_answer(const httplib::Request& request, httplib::Response& response,
                                            const httplib::ContentReader& read) {
  std::string body;
  bool too_large = false;
  // A body is bytes for the server to read, whatever its type: the library
  // would take a multipart one apart into parts instead (and refuse the
  // request for want of a receiver for them), so it does not see the type
  // while the body is read.
  auto& mutable_request = const_cast<httplib::Request&>(request);  // the library's own, handed over as const
  const auto [first, last] = mutable_request.headers.equal_range("Content-Type");
  const httplib::Headers types(first, last);
  mutable_request.headers.erase(first, last);
  const bool whole = read([&](const char* data, std::size_t size) {
    if (size > limits.max_body_bytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  mutable_request.headers.insert(types.begin(), types.end());
  if (!whole) {
    const bool late = current && current->stream->timed_out();
    refuse(request, response, too_large || response.status == 413 ? kBodyTooLarge : late ? kTimedOut : kMalformed);
    return;
  }
  answer(request, response, Request{head_of(request), std::move(body)});
}

// The library calls this for every answer of status 400 or more, ours
// included; those stay as they are. Any other is a refusal of its own (a
// malformed head, a target too long), after which the next request's start
// is unknown.
httplib::Server::HandlerResponse Listener::Server::after_library_refusal(const httplib::Request& request,
                                                                         httplib::Response& response) {
  if (current && current->answered) return HandlerResponse::Unhandled;
  int status = response.status;
  if (current && current->stream->timed_out()) status = kTimedOut;
  if (status != kBodyTooLarge && status != kTargetTooLong && status != kTimedOut) status = kMalformed;
  refuse(request, response, status);
  return HandlerResponse::Handled;
}

bool Listener::Server::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, limits.write_timeout);
  const std::function<bool()> is_stopped = [this] { return stopped(); };
  bool answered = false;
  bool unread = false;
  for (std::size_t left = limits.keep_alive_requests; left > 0; --left) {
    if (!stream.await_request(limits.keep_alive, is_stopped)) break;
    if (!stream.read_head(limits.head_deadline, limits.body_deadline)) {
      // A client too slow with its head is told so; one that hung up is not.
      if (stream.timed_out()) {
        write_bare(stream, handlers.refuse(nullptr, kTimedOut));
        unread = true;
      }
      break;
    }
    Exchange exchange{stream.show_method_as_post(), &stream};
    current = &exchange;
    bool connection_closed = false;
    answered = process_request(stream, left == 1 || stopped(), connection_closed, nullptr);
    current = nullptr;
    unread = exchange.unread;
    if (!answered || connection_closed || exchange.close) break;
  }
  if (unread) {
    close_after_unread(sock);
  } else {
    close_now(sock);
  }
  return answered;
}

Listener::Listener(Limits limits, http::Handlers handlers)
    : server_(std::make_unique<Server>(limits, std::move(handlers))) {}

Listener::~Listener() = default;

std::expected<std::uint16_t, std::string> Listener::bind(const std::string& host, std::uint16_t port) {
  if (auto resolved = resolve_host(host); !resolved) return std::unexpected(resolved.error());
  errno = 0;
  if (port == 0) {
    const int bound = server_->bind_to_any_port(host);
    if (bound > 0) port = static_cast<std::uint16_t>(bound);
  } else if (!server_->bind_to_port(host, port)) {
    port = 0;
  }
  if (port == 0) return std::unexpected(errno != 0 ? std::strerror(errno) : "the address cannot be used");
  // The library listens with a queue of 5; connections beyond it would wait
  // seconds for the system to retry them, as when many clients connect at once.
  ::listen(server_->listening_socket(), SOMAXCONN);
  return port;
}

std::string Listener::bound_address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  std::string ip;
  int port = 0;
  const socket_t sock = server_->listening_socket();
  if (sock != INVALID_SOCKET && ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    address_text(address, length, ip, port);
  }
  return ip;
}

void Listener::run() {
  server_->run_active = true;
  if (!server_->stop_asked) server_->listen_after_bind();
  server_->run_active = false;
}

void Listener::stop() {
  server_->stop_asked = true;
  // A stop that comes while run() is starting waits until the socket is
  // served, so that it is closed rather than missed.
  while (server_->run_active && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
}

bool Listener::running() const { return server_->is_running(); }

}  // namespace orvex::http
