#include "serve/serve.h"

#include <httplib.h>
#include <netdb.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "serve/access.h"
#include "serve/http/connection.h"
#include "serve/request_queue.h"
#include "serve/routes.h"
#include "serve/serving_loop.h"
#include "serve/settings.h"
#include "serve/stop_signals.h"
#include "store/ledger.h"

namespace orvex {
namespace {

// The server's own limits. Each connection has a thread of its own for as
// long as it lives, up to a limit far above what slow or idle clients can
// hold before the time-outs cut them off (an idle connection after the
// keep-alive time, a slow one when its request head is not whole within a
// few seconds: see connection.cc); bodies are capped well above any real state.
constexpr std::size_t kConnectionThreads = 1024;
constexpr std::size_t kMaxBodyBytes = 4 << 20;
constexpr time_t kReadTimeoutSeconds = 10;
constexpr time_t kWriteTimeoutSeconds = 10;
constexpr time_t kKeepAliveTimeoutSeconds = 5;
constexpr std::size_t kKeepAliveMaxRequests = 1000;

constexpr const char* kAllowOrigin = "Access-Control-Allow-Origin";

// Matches every path the library hands over, line breaks included.
constexpr const char* kAnyPath = R"([\s\S]*)";

// Our answers are small JSON documents, not files: a Range header is ignored,
// as HTTP allows. Left in place, the library would cut the body to the range
// under status 200, or turn it into a multipart document, or answer 416 after
// the request was already served. The request object is the library's own
// mutable one, handed to us by const reference.
void ignore_ranges(const httplib::Request& request) { const_cast<httplib::Request&>(request).ranges.clear(); }

// The library was shown every request as POST; the answer is written for the
// method the client sent (an answer to HEAD goes without its body).
void restore_method(const httplib::Request& request) {
  if (!received_method().empty()) const_cast<httplib::Request&>(request).method = received_method();
}

ApiRequest to_api_request(const httplib::Request& request) {
  ApiRequest api{request.method, request.target, {}, request.body};
  api.headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) api.headers.emplace_back(name, value);
  return api;
}

void write_reply(const ApiReply& reply, httplib::Response& response) {
  response.status = reply.status;
  response.set_header("Content-Type", reply.content_type);
  response.set_header(kAllowOrigin, "*");
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  response.body = reply.body;
}

// What decides the answer to a request before the routes see it.
struct Gate {
  std::optional<std::string> token;
  SiteAccess site;
};

// The answer to a request the library turned down before any route saw it:
// a malformed request, a body over the limit, a target too long.
ApiReply library_rejection(const httplib::Request& request, int status, const Gate& gate) {
  if (auto early = admission(to_api_request(request), gate.token, gate.site)) return std::move(*early);
  switch (status) {
    case 413: return error_reply(413, "request body too large");
    case 414: return error_reply(414, "request target too long");
    default: return error_reply(status, "bad request");
  }
}

// A request says where its body ends by Content-Length or by chunked coding;
// with neither it has none (HTTP/1.1), and any other transfer coding leaves
// its end unknown.
enum class BodyFraming { none, declared, unknown };

BodyFraming body_framing(const httplib::Request& request) {
  if (request.has_header("Transfer-Encoding")) {
    const std::string coding = request.get_header_value("Transfer-Encoding");
    return ::strcasecmp(coding.c_str(), "chunked") == 0 ? BodyFraming::declared : BodyFraming::unknown;
  }
  return request.has_header("Content-Length") ? BodyFraming::declared : BodyFraming::none;
}

// SO_REUSEADDR alone: a restart may reuse the port while old connections
// linger, but a second live server cannot share it (SO_REUSEPORT, the
// library's default, would let two servers split one port's requests).
void reuse_address_only(socket_t socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void configure(httplib::Server& server, RequestQueue& queue, const Gate& gate) {
  server.set_socket_options(reuse_address_only);
  server.new_task_queue = [] { return new ConnectionThreads(kConnectionThreads); };
  // Without it a keep-alive client waits on delayed acknowledgements for every answer.
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_read_timeout(kReadTimeoutSeconds);
  server.set_write_timeout(kWriteTimeoutSeconds);
  server.set_keep_alive_timeout(kKeepAliveTimeoutSeconds);
  server.set_keep_alive_max_count(kKeepAliveMaxRequests);

  // Every complete request goes to the serving loop; this worker only waits.
  // The library sees every request as POST (see connection.h).
  const auto hand_over = [&queue](const httplib::Request& request, httplib::Response& response) {
    restore_method(request);
    ignore_ranges(request);
    write_reply(queue.submit(to_api_request(request)), response);
  };
  server.Post(kAnyPath, hand_over);

  // Runs once the headers are read, before the library reads a body. A
  // request without a body is answered now rather than left waiting for
  // bytes the client never means to send.
  server.set_pre_routing_handler([&gate, hand_over](const httplib::Request& request, httplib::Response& response) {
    switch (body_framing(request)) {
      case BodyFraming::declared:
        return httplib::Server::HandlerResponse::Unhandled;
      case BodyFraming::none:
        hand_over(request, response);
        return httplib::Server::HandlerResponse::Handled;
      case BodyFraming::unknown:
        break;
    }
    restore_method(request);
    close_after_answer();
    write_reply(library_rejection(request, 400, gate), response);
    return httplib::Server::HandlerResponse::Handled;
  });

  // The library calls this for every answer of status 400 or more, the
  // routes' own included; those already carry our headers and stay as they are.
  const httplib::Server::HandlerWithResponse rejection = [&gate](const httplib::Request& request,
                                                                  httplib::Response& response) {
    if (response.has_header(kAllowOrigin)) return httplib::Server::HandlerResponse::Unhandled;
    restore_method(request);
    ignore_ranges(request);
    // Only a body over the limit with a declared length was read to its end;
    // after any other refusal the next request's start is unknown.
    if (response.status != 413 || !request.has_header("Content-Length")) close_after_answer();
    response.headers.clear();
    write_reply(library_rejection(request, response.status, gate), response);
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(rejection);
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

// Binds the listening socket: the port bound (the one chosen for port 0), or
// why it could not be bound.
std::expected<std::uint16_t, std::string> bind(RoutedServer& server, const ServeSettings& settings) {
  if (auto resolved = resolve_host(settings.host); !resolved) return std::unexpected(resolved.error());
  errno = 0;
  if (settings.port == 0) {
    const int port = server.bind_to_any_port(settings.host);
    if (port > 0) return static_cast<std::uint16_t>(port);
  } else if (server.bind_to_port(settings.host, settings.port)) {
    return settings.port;
  }
  return std::unexpected(errno != 0 ? std::strerror(errno) : "the address cannot be used");
}

// Which pages and host names may reach the server listening as `settings` say
// at the address `bound`.
SiteAccess site_access(const ServeSettings& settings, const std::string& bound) {
  SiteAccess site;
  site.check_host = is_loopback_name(bound.empty() ? settings.host : bound);
  site.own_hosts = {settings.host, bound};
  site.allowed_origins = settings.allowed_origins;
  return site;
}

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::expected<void, std::string> serve(const ServeSettings& settings, const DecisionService& service) {
  // A client that hangs up before its answer is written must not end the
  // process; the failed send is simply dropped.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken by one thread (below), never by a thread
  // in the middle of a change to the ledger.
  const StopSignals stop_signals;

  RequestQueue queue;
  RoutedServer server;
  Gate gate{settings.token, {}};
  configure(server, queue, gate);

  const auto bound_port = bind(server, settings);
  if (!bound_port) {
    return std::unexpected("serve: cannot listen on " + listening_address(settings.host, settings.port) + ": " +
                           bound_port.error());
  }
  server.widen_accept_queue();
  // Set before the first request can arrive; read-only from then on.
  gate.site = site_access(settings, server.bound_address());

  // The serving loop must not stop answering while a large ledger is
  // rewritten: the new file is written beside it (store/background_rewrite.h).
  Ledger ledger = Ledger::open(service.data_dir, LedgerOptions{.rewrite = RewriteMode::beside});
  print(stdout, banner_head(settings, service.backend.name, *bound_port));
  if (const auto warning = exposure_warning(settings)) print(stderr, *warning);
  if (const auto warning = open_origins_warning(settings)) print(stderr, *warning);
  print(stdout, banner_routes() + banner_extra_routes(settings));

  std::thread listener([&] {
    server.listen_after_bind();
    queue.close();
  });
  // On SIGTERM or SIGINT: no new connections or requests; the loop ends once
  // the model calls out are back and their decisions are stored.
  std::thread stopper([&] {
    if (stop_signals.wait()) server.stop();
  });
  std::optional<ServeMetrics> metrics;
  if (settings.metrics) metrics.emplace();
  std::optional<SharedTier> shared;
  if (service.shared) {
    SharedFaultSink sink = warn_once_on_stderr;
    if (metrics) {
      sink = [&metrics](const std::string& message) {
        metrics->count_shared_fault();
        warn_once_on_stderr(message);
      };
    }
    shared.emplace(*service.shared, SharedReconnect::with_backoff, std::move(sink));
  }
  ApiContext context{ledger, service, settings.token, gate.site, shared ? &*shared : nullptr};
  context.metrics = metrics ? &*metrics : nullptr;
  serving_loop(queue, context, settings.backend_calls);
  server.stop();
  listener.join();
  const bool signalled = stop_signals.received();
  stop_signals.release();
  stopper.join();
  if (signalled) return {};
  return std::unexpected("serve: stopped accepting connections");
}

}  // namespace orvex
