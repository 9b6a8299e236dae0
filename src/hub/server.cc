#include "hub/server.h"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hub/page.h"

namespace orvex::hub {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIoTimeoutMillis = 5'000;
constexpr int kKeepAliveMillis = 5'000;
constexpr int kStopCheckMillis = 100;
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

  std::expected<std::unique_ptr<Store>, std::string> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto store = std::move(idle_.back());
        idle_.pop_back();
        return store;
      }
    }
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

bool wait_for(int fd, short events, int millis) {
  pollfd entry{fd, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, millis);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// A connection whose reads fail once the current request's deadline passes:
// the library's own time-out applies to each read, so without this a client
// sending a byte every few seconds would keep a worker forever.
class DeadlineStream final : public httplib::Stream {
 public:
  explicit DeadlineStream(int fd) : fd_(fd) {}

  void start_request(Clock::time_point deadline) { deadline_ = deadline; }

  bool is_readable() const override { return buffered() || wait_for(fd_, POLLIN, read_wait()); }
  bool buffered() const { return start_ < end_; }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, kIoTimeoutMillis); }

  // The library reads request heads a byte at a time: serve those from a
  // buffer filled by one recv, not one system call per byte.
  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      const int wait = read_wait();
      if (wait <= 0 || !wait_for(fd_, POLLIN, wait)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t count = std::min(size, end_ - start_);
    std::memcpy(ptr, buffer_ + start_, count);
    start_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  int read_wait() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, kIoTimeoutMillis)));
  }

  int fd_;
  Clock::time_point deadline_ = Clock::now();
  char buffer_[4096];
  std::size_t start_ = 0, end_ = 0;
};

class HubHttpServer final : public httplib::Server {
 public:
  explicit HubHttpServer(int deadline_seconds) : deadline_(std::chrono::seconds(deadline_seconds)) {}

 private:
  bool stopped() const { return svr_sock_ == INVALID_SOCKET; }

  // Waits for the first byte of the next request, looking now and then
  // whether the server is stopping (then an idle connection just closes).
  bool await_request(int fd, const DeadlineStream& stream) const {
    if (stream.buffered()) return true;  // a pipelined request already read
    for (int waited = 0; waited < kKeepAliveMillis; waited += kStopCheckMillis) {
      if (stopped()) return false;
      if (wait_for(fd, POLLIN, kStopCheckMillis)) return true;
    }
    return false;
  }

  bool process_and_close_socket(socket_t sock) override {
    DeadlineStream stream(sock);
    bool answered = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!await_request(sock, stream)) break;
      stream.start_request(Clock::now() + deadline_);
      bool connection_closed = false;
      answered = process_request(stream, left == 1 || stopped(), connection_closed, nullptr);
      if (!answered || connection_closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return answered;
  }

  Clock::duration deadline_;
};

// The texts for statuses the library answers on its own, before a handler runs.
std::string library_message(int status) {
  switch (status) {
    case 413: return "request body is larger than 1 MiB";
    case 414: return "request line is too long";
    case 404: return "no such endpoint — see `orvex-hub help` for the API";
    case 405: return "method not allowed";
    case 408: return "the request did not arrive in time";
    default: return "malformed HTTP request";
  }
}

// A well-formed method token that the HTTP library has no handlers for.
bool is_unknown_method(const std::string& method) {
  static const std::vector<std::string> kKnown{"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE",
                                               "PATCH", "PRI"};
  if (method.empty() || method.size() > 32) return false;
  const bool token = std::all_of(method.begin(), method.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
  return token && std::find(kKnown.begin(), kKnown.end(), method) == kKnown.end();
}

void answer(httplib::Response& response, const ApiReply& reply) {
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  response.set_content(reply.text ? *reply.text : compact(reply.body), reply.content_type);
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
  HubHttpServer server(settings.request_deadline_seconds);
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_keep_alive_max_count(1000);
  const int threads = settings.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };

  const auto serve_one = [&](const httplib::Request& request, httplib::Response& response) {
    if (settings.ui) {
      if (auto page = page_reply(request.method, request.path)) return answer(response, *page);
    }
    auto store = pool.take();
    if (!store) {
      std::fprintf(stderr, "orvex-hub: store: %s\n", store.error().c_str());
      answer(response, message_reply(503, "the catalogue's database is not answering — try again shortly"));
      return;
    }
    const ApiRequest api{request.method, request.path, request.get_header_value("Authorization"), request.body,
                         request.remote_addr};
    answer(response, handle_request(api, **store, state));
    pool.give_back(std::move(*store));
  };
  const auto handler = [&](const httplib::Request& request, httplib::Response& response) {
    const auto started = Clock::now();
    serve_one(request, response);
    if (metrics) metrics->count_request(route_label(request.method, request.path), response.status, Clock::now() - started);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);
  const httplib::Server::HandlerWithResponse fill_library_errors = [](const httplib::Request& request,
                                                                      httplib::Response& response) {
    if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    // The library refuses methods it does not know as a bad request; to the
    // client that is a method this API does not allow.
    if (response.status == 400 && is_unknown_method(request.method)) {
      answer(response, message_reply(405, request.method + " is not a method of this API (it uses GET, POST and PUT)"));
      return httplib::Server::HandlerResponse::Handled;
    }
    answer(response, message_reply(response.status, library_message(response.status)));
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(fill_library_errors);
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    answer(response, message_reply(500, "the catalogue failed on this request — try again"));
  });

  int port = settings.port;
  if (port == 0) {
    port = server.bind_to_any_port(settings.host);
    if (port < 0) return std::unexpected("cannot listen on " + settings.host);
  } else if (!server.bind_to_port(settings.host, port)) {
    return std::unexpected("cannot listen on " + settings.host + ":" + std::to_string(port));
  }
  const std::string host = settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
  on_ready("orvex-hub listening on http://" + host + ":" + std::to_string(port) + std::string(kApiPrefix) +
           " (store: " + store_text + ")");

  bool stopping = false;
  std::atomic<bool> listen_over = false;
  std::mutex stop_mutex;
  std::thread signal_waiter([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    // A signal that comes before the listener runs must still stop it.
    while (!server.is_running() && !listen_over) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(stop_mutex);
    stopping = true;
    server.stop();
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
  server.listen_after_bind();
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
