#include "hub/server.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "hub/head_check.h"

namespace orvex::hub {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIoTimeoutMillis = 5'000;
constexpr int kUsageFlushMillis = 250;

// Store connections, one per worker at a time, opened when first needed.
class StorePool {
 public:
  // With `metrics`, every store operation is timed into them.
  StorePool(std::string url, HubMetrics* metrics) : url_(std::move(url)), metrics_(metrics) {}

  void give_back(std::unique_ptr<Store> store) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(store));
  }

  // The caller owns the store until it calls give_back, so no two threads use one at once. The
  // most recently returned store goes out first.
  std::expected<std::unique_ptr<Store>, std::string> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto store = std::move(idle_.back());
        idle_.pop_back();
        return store;
      }
    }
    // Opening happens outside the lock, so a slow database does not hold up workers that could
    // take or return an idle store.
    auto opened = open_store(url_);
    if (opened && metrics_) return timed_store(std::move(*opened), *metrics_);
    return opened;
  }

 private:
  std::string url_;
  HubMetrics* metrics_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Store>> idle_;  // guarded by mutex_
};

// The listener's limits for the hub. Connections each have a thread of
// their own; the store work of at most ServerSettings::threads requests runs
// at once (each on a store connection of its own), so slow or idle clients
// hold only their own threads, never the store.
http::Limits listener_limits() {
  http::Limits limits;
  limits.max_body_bytes = kMaxBodyBytes;
  limits.write_timeout = std::chrono::milliseconds(kIoTimeoutMillis);
  return limits;
}

// The texts for the statuses the listener refuses a request with on its own.
std::string refusal_message(int status) {
  switch (status) {
    case http::kBodyTooLarge: return "request body is larger than 1 MiB";
    case http::kTargetTooLong: return "request line is too long";
    case http::kTimedOut: return "the request did not arrive in time";
    case http::kHandlerFailed: return "the catalogue failed on this request — try again";
    default: return "malformed HTTP request";
  }
}

// A well-formed method token that HTTP itself does not define.
bool is_unknown_method(const std::string& method) {
  // "PROPFIND" counts as unknown, while "GET" is known and "G@T" is no token, so both of those
  // give false.
  static const std::vector<std::string> kKnown{"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE",
                                               "PATCH", "PRI"};
  if (method.empty() || method.size() > 32) return false;
  const bool token = std::all_of(method.begin(), method.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
  return token && std::find(kKnown.begin(), kKnown.end(), method) == kKnown.end();
}

http::Response to_response(const ApiReply& reply) {
  return http::Response{reply.status, reply.content_type, reply.headers, reply.text ? *reply.text : compact(reply.body)};
}

ApiRequest to_api_request(const http::RequestHead& head, std::string body) {
  ApiRequest api;
  api.method = head.method;
  api.path = head.path;
  api.authorization = head.header("Authorization").value_or("");
  api.idempotency_key = head.header("Idempotency-Key").value_or("");
  api.body = std::move(body);
  api.peer = head.remote_address;
  return api;
}

}  // namespace

std::expected<void, std::string> run_server(const ServerSettings& settings,
                                            const std::function<void(const std::string&)>& on_ready) {
  std::optional<HubMetrics> metrics;
  if (settings.metrics) metrics.emplace();
  StorePool pool(settings.db_url, metrics ? &*metrics : nullptr);
  auto first = pool.take();  // creates or migrates the tables before any request
  if (!first) return std::unexpected(first.error());
  const std::string store_text = (*first)->description();
  pool.give_back(std::move(*first));

  // Signals are taken by one thread with sigwait; every other thread (the
  // library's workers included) inherits the blocked mask from here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ServiceState state;
  state.policy = settings.policy;
  state.metrics = metrics ? &*metrics : nullptr;
  // Requests whose store work runs at once; the others wait for a turn
  // (their connections stay open, on threads of their own).
  std::counting_semaphore<> store_turns(settings.threads);
  struct StoreTurn {
    explicit StoreTurn(std::counting_semaphore<>& turns) : turns(turns) { turns.acquire(); }
    ~StoreTurn() { turns.release(); }  // a request that throws gives its turn back too
    std::counting_semaphore<>& turns;
  };
  const auto serve_one = [&](const ApiRequest& api) {
    const StoreTurn turn(store_turns);
    auto store = pool.take();
    if (!store) {
      std::fprintf(stderr, "orvex-hub: store: %s\n", store.error().c_str());
      return message_reply(503, "the catalogue's database is not answering — try again shortly");
    }
    ApiReply reply = handle_request(api, **store, state);
    pool.give_back(std::move(*store));
    return reply;
  };
  http::Handlers handlers;
  handlers.answer = [&](http::Request&& request) {
    const auto started = Clock::now();
    const ApiRequest api = to_api_request(request.head, std::move(request.body));
    const ApiReply reply = is_unknown_method(api.method)
                               ? message_reply(405, api.method + " is not a method of this API (it uses GET, POST and PUT)")
                               : serve_one(api);
    if (metrics) metrics->count_request(route_label(api.method, api.path), reply.status, Clock::now() - started);
    return to_response(reply);
  };
  // A route that takes a key, asked without anything that could be one, is
  // refused before its body is read: with the reply the route itself gives
  // (GET /v1/wallet refuses a missing key before it looks at the store).
  handlers.check_head = [&](const http::RequestHead& head) -> std::optional<http::Response> {
    if (!route_needs_key(head.method, head.path) || may_carry_key(head.header("Authorization").value_or(""))) {
      return std::nullopt;
    }
    ApiRequest probe;
    probe.method = "GET";
    probe.path = std::string(kApiPrefix) + "/v1/wallet";
    probe.peer = head.remote_address;
    const ApiReply refused = serve_one(probe);
    if (metrics) metrics->count_request(route_label(head.method, head.path), refused.status, Clock::duration{});
    return to_response(refused);
  };
  handlers.refuse = [](const http::RequestHead*, int status) {
    return to_response(message_reply(status, refusal_message(status)));
  };
  http::Listener listener(listener_limits(), std::move(handlers));

  const auto bound = listener.bind(settings.host, static_cast<std::uint16_t>(settings.port));
  if (!bound) {
    if (settings.port == 0) return std::unexpected("cannot listen on " + settings.host);
    return std::unexpected("cannot listen on " + settings.host + ":" + std::to_string(settings.port));
  }
  const int port = *bound;
  const std::string host = settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
  on_ready("orvex-hub listening on http://" + host + ":" + std::to_string(port) + std::string(kApiPrefix) +
           " (store: " + store_text + ")");

  bool stopping = false;
  std::atomic<bool> listen_over = false;
  std::mutex stop_mutex;
  std::thread signal_waiter([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    std::lock_guard lock(stop_mutex);
    stopping = true;
    listener.stop();
  });
  // Free hits and misses reach the store a few times a second.
  std::mutex flush_mutex;
  std::condition_variable flush_wake;
  std::thread flusher([&] {
    std::unique_lock lock(flush_mutex);
    for (;;) {
      const bool over = flush_wake.wait_for(lock, std::chrono::milliseconds(kUsageFlushMillis),
                                            [&] { return listen_over.load(); });
      auto store = pool.take();
      if (store) {
        if (auto flushed = state.usage.flush(**store); !flushed)
          std::fprintf(stderr, "orvex-hub: writing usage: %s\n", flushed.error().c_str());
        pool.give_back(std::move(*store));
      }
      if (over) return;
    }
  });
  listener.run();
  {
    std::lock_guard lock(flush_mutex);
    listen_over = true;
  }
  flush_wake.notify_all();
  flusher.join();
  {
    std::lock_guard lock(stop_mutex);
    if (!stopping) pthread_kill(signal_waiter.native_handle(), SIGTERM);
  }
  signal_waiter.join();
  return {};
}

}  // namespace orvex::hub
