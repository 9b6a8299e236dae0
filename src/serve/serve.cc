#include "serve/serve.h"

#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "serve/request_queue.h"
#include "serve/routes.h"
#include "serve/settings.h"
#include "store/ledger.h"

namespace orvex {
namespace {

// The server's own limits. Keep-alive clients each hold a worker for as long
// as their connection lives, so there are many workers; idle or slow clients
// are cut off by the time-outs; bodies are capped well above any real state.
constexpr std::size_t kWorkerThreads = 64;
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

ApiRequest to_api_request(const httplib::Request& request) {
  ApiRequest api{request.method, request.target, {}, request.body};
  api.headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) api.headers.emplace_back(name, value);
  return api;
}

void write_reply(const ApiReply& reply, httplib::Response& response) {
  response.status = reply.status;
  response.set_header("Content-Type", "application/json");
  response.set_header(kAllowOrigin, "*");
  response.body = reply.body;
}

// The answer to a request the library turned down before any route saw it:
// a malformed request, a body over the limit, a method it does not dispatch.
ApiReply library_rejection(const httplib::Request& request, int status, const std::optional<std::string>& token) {
  HeaderList headers(request.headers.begin(), request.headers.end());
  if (!is_authorised(path_of(request.target), headers, token)) return error_reply(401, "unauthorized");
  switch (status) {
    case 404: return error_reply(404, "not found");
    case 413: return error_reply(413, "request body too large");
    case 414: return error_reply(414, "request target too long");
    default: break;
  }
  // Methods the library parses but has no routes for are simply unknown here.
  static const std::set<std::string> kDispatched{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  const bool well_formed = !request.method.empty() && request.target.starts_with('/');
  if (well_formed && !kDispatched.contains(request.method)) return error_reply(404, "not found");
  return error_reply(status, "bad request");
}

// SO_REUSEADDR alone: a restart may reuse the port while old connections
// linger, but a second live server cannot share it (SO_REUSEPORT, the
// library's default, would let two servers split one port's requests).
void reuse_address_only(socket_t socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void configure(httplib::Server& server, RequestQueue& queue, const std::optional<std::string>& token) {
  server.set_socket_options(reuse_address_only);
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // Without it a keep-alive client waits on delayed acknowledgements for every answer.
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_read_timeout(kReadTimeoutSeconds);
  server.set_write_timeout(kWriteTimeoutSeconds);
  server.set_keep_alive_timeout(kKeepAliveTimeoutSeconds);
  server.set_keep_alive_max_count(kKeepAliveMaxRequests);

  // Every complete request goes to the serving loop; this worker only waits.
  const httplib::Server::Handler hand_over = [&queue](const httplib::Request& request, httplib::Response& response) {
    ignore_ranges(request);
    write_reply(queue.submit(to_api_request(request)), response);
  };
  server.Get(kAnyPath, hand_over);
  server.Post(kAnyPath, hand_over);
  server.Put(kAnyPath, hand_over);
  server.Patch(kAnyPath, hand_over);
  server.Delete(kAnyPath, hand_over);
  server.Options(kAnyPath, hand_over);

  // The library calls this for every answer of status 400 or more, the
  // routes' own included; those already carry our headers and stay as they are.
  const httplib::Server::HandlerWithResponse rejection = [token](const httplib::Request& request,
                                                                  httplib::Response& response) {
    if (response.has_header(kAllowOrigin)) return httplib::Server::HandlerResponse::Unhandled;
    ignore_ranges(request);
    response.headers.clear();
    write_reply(library_rejection(request, response.status, token), response);
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(rejection);
}

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Answers queued requests one at a time until the queue closes.
void serving_loop(RequestQueue& queue, ApiContext& context) {
  while (auto job = queue.next()) {
    ApiReply reply;
    try {
      reply = answer(job->request, context);
    } catch (...) {
      // A fault in one request must not take the server down with it.
      reply = error_reply(500, "internal error");
    }
    job->reply.set_value(std::move(reply));
  }
}

}  // namespace

std::expected<void, std::string> serve(const ServeSettings& settings, const DecisionService& service) {
  // A client that hangs up before its answer is written must not end the
  // process; the failed send is simply dropped.
  std::signal(SIGPIPE, SIG_IGN);

  RequestQueue queue;
  httplib::Server server;
  configure(server, queue, settings.token);

  errno = 0;
  int bound_port = -1;
  if (settings.port == 0) {
    bound_port = server.bind_to_any_port(settings.host);
  } else if (server.bind_to_port(settings.host, settings.port)) {
    bound_port = settings.port;
  }
  if (bound_port < 0) {
    const std::string reason = errno != 0 ? std::strerror(errno) : "the address cannot be used";
    return std::unexpected("serve: cannot listen on " + listening_address(settings.host, settings.port) + ": " +
                           reason);
  }

  Ledger ledger = Ledger::open(service.data_dir);
  print(stdout, banner_head(settings, service.backend.name, static_cast<std::uint16_t>(bound_port)));
  if (const auto warning = exposure_warning(settings)) print(stderr, *warning);
  print(stdout, banner_routes());

  std::thread listener([&] {
    server.listen_after_bind();
    queue.close();
  });
  ApiContext context{ledger, service, settings.token};
  serving_loop(queue, context);
  server.stop();
  listener.join();
  return std::unexpected("serve: stopped accepting connections");
}

}  // namespace orvex
