#include "serve/serve.h"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include "http/listener.h"
#include "serve/access.h"
#include "serve/request_queue.h"
#include "serve/routes.h"
#include "serve/serving_loop.h"
#include "serve/settings.h"
#include "serve/stop_signals.h"
#include "store/ledger.h"

namespace orvex {
namespace {

// The server's own limits (the listener's deadlines and connection bound
// otherwise): bodies are capped well above any real state.
http::Limits listener_limits() {
  http::Limits limits;
  limits.max_body_bytes = 4 << 20;
  return limits;
}

ApiRequest to_api_request(const http::RequestHead& head, std::string body = {}) {
  return ApiRequest{head.method, head.target, head.headers, std::move(body)};
}

// Every answer says any page may read it: what a page may send is decided by
// the origin and host checks before the routes.
http::Response to_response(ApiReply reply) {
  http::Response response{reply.status, std::move(reply.content_type), {}, std::move(reply.body)};
  response.headers.reserve(reply.headers.size() + 1);
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  for (auto& header : reply.headers) response.headers.push_back(std::move(header));
  return response;
}

// What decides the answer to a request before the routes see it.
struct Gate {
  std::optional<std::string> token;
  SiteAccess site;
};

// The answer to a request the listener turned down before any route saw it:
// the origin, host and token checks still come first, so a refusal tells a
// foreign page or a client without the token no more than any other answer.
ApiReply listener_refusal(const http::RequestHead* head, int status, const Gate& gate) {
  if (head) {
    if (auto early = admission(to_api_request(*head), gate.token, gate.site)) return std::move(*early);
  }
  switch (status) {
    case http::kTimedOut: return error_reply(status, "request timed out");
    case http::kBodyTooLarge: return error_reply(status, "request body too large");
    case http::kTargetTooLong: return error_reply(status, "request target too long");
    default: return error_reply(status, "bad request");
  }
}

// Every complete request goes to the serving loop; the connection's thread only waits.
http::Handlers handlers(RequestQueue& queue, const Gate& gate) {
  http::Handlers made;
  made.answer = [&queue](http::Request&& request) {
    return to_response(queue.submit(to_api_request(request.head, std::move(request.body))));
  };
  made.refuse = [&gate](const http::RequestHead* head, int status) {
    return to_response(listener_refusal(head, status, gate));
  };
  return made;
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
  Gate gate{settings.token, {}};
  http::Listener listener(listener_limits(), handlers(queue, gate));

  const auto bound_port = listener.bind(settings.host, settings.port);
  if (!bound_port) {
    return std::unexpected("serve: cannot listen on " + listening_address(settings.host, settings.port) + ": " +
                           bound_port.error());
  }
  // Set before the first request can arrive; read-only from then on.
  gate.site = site_access(settings, listener.bound_address());

  // The serving loop must not stop answering while a large ledger is
  // rewritten: the new file is written beside it (store/background_rewrite.h).
  Ledger ledger = Ledger::open(service.data_dir, LedgerOptions{.rewrite = RewriteMode::beside});
  print(stdout, banner_head(settings, service.backend.name, *bound_port));
  if (const auto warning = exposure_warning(settings)) print(stderr, *warning);
  if (const auto warning = open_origins_warning(settings)) print(stderr, *warning);
  print(stdout, banner_routes() + banner_extra_routes(settings));

  std::thread listening([&] {
    listener.run();
    queue.close();
  });
  // On SIGTERM or SIGINT: no new connections or requests; the loop ends once
  // the model calls out are back and their decisions are stored. A second
  // one does not wait for a model that may never answer (the ledger keeps
  // what it stored, as after any kill).
  std::thread stopper([&] {
    if (stop_signals.wait() == 0) return;
    listener.stop();
    if (const int again = stop_signals.wait()) std::_Exit(128 + again);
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
  listener.stop();
  listening.join();
  if (const Kept kept = ledger.flush_kept(); !kept.written) print(stderr, "orvex: warning: " + not_kept_at_stop(kept));
  stop_signals.release();
  stopper.join();
  if (stop_signals.received()) return {};
  return std::unexpected("serve: stopped accepting connections");
}

}  // namespace orvex
