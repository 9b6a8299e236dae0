#include "serve/http/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace orvex {
namespace {

// What the connection served by this thread knows about the request being answered.
struct Exchange {
  std::string method;
  bool close = false;
};
thread_local Exchange* current_exchange = nullptr;

// The one method the library is shown: it reads a body for it by Content-Length
// or chunked coding, and hands it to the handler whatever the path.
constexpr std::string_view kShownMethod = "POST";

// How much of a request line is looked at; a longer line is left for the
// library, which refuses it as too long.
constexpr std::size_t kMaxRequestLine = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH + 64;
constexpr std::size_t kReadChunk = 4096;
// How often a connection waiting for its next request looks whether the server stopped.
constexpr int kStopCheckMillis = 100;
// A request's head (request line and headers) must be whole this soon after
// its first byte, however the client spaces its bytes: the read time-out
// counts per read, so a client sending a line now and then would otherwise
// hold its thread for as long as it likes. The head must also fit in this
// many bytes; a longer one is left to the library, still under the deadline.
constexpr std::chrono::seconds kHeadDeadline{5};
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

int to_millis(time_t seconds, time_t microseconds) { return static_cast<int>(seconds * 1000 + microseconds / 1000); }

// True once the socket is ready for `events`; false after `millis` or on an error.
bool wait_for(socket_t sock, short events, int millis) {
  pollfd entry{sock, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, millis);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// A method is an HTTP token: letters, digits and a few marks.
bool is_method_token(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

void address_text(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// The bytes of one connection, read ahead into a buffer that lives as long as
// the connection, so bytes of the next request that arrive with this one are
// kept for it.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, int read_millis, int write_millis)
      : sock_(sock), read_millis_(read_millis), write_millis_(write_millis) {}

  bool is_readable() const override {
    return offset_ < buffer_.size() || (!head_overdue() && wait_for(sock_, POLLIN, read_wait()));
  }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_millis_); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ == buffer_.size() && size >= kReadChunk) {
      // A large read (a body) goes straight to its destination.
      if (head_overdue() || !wait_for(sock_, POLLIN, read_wait())) return -1;
      ssize_t received = 0;
      do {
        received = ::recv(sock_, ptr, size, 0);
      } while (received < 0 && errno == EINTR);
      return received;
    }
    if (offset_ == buffer_.size()) {
      const ssize_t received = receive(read_wait());
      if (received <= 0) return received;
    }
    const std::size_t count = std::min(size, buffer_.size() - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, count);
    offset_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent = 0;
    do {
      sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_text(address, length, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_text(address, length, ip, port);
    }
  }
  socket_t socket() const override { return sock_; }

  // Waits for the first byte of the next request: true once there is one;
  // false when the peer closed, `millis` passed or `stopped` says so. The
  // head deadline of that request starts then.
  template <typename Stopped>
  bool await_request(int millis, Stopped stopped) {
    head_deadline_.reset();
    while (offset_ == buffer_.size()) {
      if (stopped() || millis <= 0) return false;
      const int slice = std::min(millis, kStopCheckMillis);
      millis -= slice;
      if (wait_for(sock_, POLLIN, slice) && receive(0) <= 0) return false;
    }
    head_deadline_ = Clock::now() + kHeadDeadline;
    return true;
  }

  // Reads ahead until the buffer holds the request's whole head (up to its
  // empty line), within the head deadline: false when the deadline passes or
  // the peer ends first. A head longer than kMaxHeadBytes stops the reading
  // ahead; the library reads the rest, still under the deadline.
  bool read_head() {
    buffer_.erase(0, offset_);
    offset_ = 0;
    std::size_t searched = 0;
    while (!head_end(searched)) {
      if (buffer_.size() > kMaxHeadBytes) return true;
      searched = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
      if (receive(read_wait()) <= 0) return false;
    }
    // The rest of the request is the body, which the read time-out alone governs.
    head_deadline_.reset();
    return true;
  }

  // Shows the library the method of the request line at the front of the
  // buffer as POST. Returns the method as sent: the first word of the line,
  // or the empty text when there is no line to speak of.
  std::string show_method_as_post() {
    const std::size_t end = buffer_.find('\n', offset_);
    if (end == std::string::npos || end - offset_ > kMaxRequestLine) return "";
    const std::string_view line(buffer_.data() + offset_, end - offset_);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return "";
    std::string method(line.substr(0, space));
    // A word that is no method is left as it is, for the library to refuse.
    if (is_method_token(method) && method != kShownMethod) buffer_.replace(offset_, space, kShownMethod);
    return method;
  }

 private:
  // Appends what the socket has (after waiting up to `millis`, 0: not at
  // all): the count of bytes read, 0 at the peer's end, -1 on a time-out, an
  // error or once the head deadline has passed (bytes that keep coming do not
  // extend it).
  ssize_t receive(int millis) {
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
    if (head_overdue() || !wait_for(sock_, POLLIN, millis)) return -1;
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadChunk);
    ssize_t received = 0;
    do {
      received = ::recv(sock_, buffer_.data() + old_size, kReadChunk, 0);
    } while (received < 0 && errno == EINTR);
    buffer_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
    return received;
  }

  // True when the buffer, from `from` on, holds the empty line that ends a
  // head (lines end in CRLF or, as the library also takes, in LF alone).
  bool head_end(std::size_t from) const {
    const std::string_view text(buffer_);
    for (std::size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
      if (at >= 1 && text[at - 1] == '\n') return true;
      if (at >= 2 && text[at - 1] == '\r' && text[at - 2] == '\n') return true;
    }
    return false;
  }

  bool head_overdue() const { return head_deadline_ && Clock::now() >= *head_deadline_; }

  // How long one read may wait: the read time-out, cut to what is left of
  // the head deadline while the head is read (0 once it has passed).
  int read_wait() const {
    if (!head_deadline_) return read_millis_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*head_deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, read_millis_));
  }

  socket_t sock_;
  int read_millis_;
  int write_millis_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::optional<Clock::time_point> head_deadline_;  // while a request's head is read
};

}  // namespace

bool RoutedServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, to_millis(read_timeout_sec_, read_timeout_usec_),
                          to_millis(write_timeout_sec_, write_timeout_usec_));
  const auto stopped = [this] { return svr_sock_ == INVALID_SOCKET; };
  bool answered = false;
  for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!stream.await_request(static_cast<int>(keep_alive_timeout_sec_ * 1000), stopped)) break;
    // A client too slow with its head is cut off without an answer.
    if (!stream.read_head()) break;
    Exchange exchange{stream.show_method_as_post()};
    current_exchange = &exchange;
    bool connection_closed = false;
    answered = process_request(stream, left == 1, connection_closed, nullptr);
    current_exchange = nullptr;
    if (!answered || connection_closed || exchange.close) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return answered;
}

void RoutedServer::widen_accept_queue() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

std::string RoutedServer::bound_address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  std::string ip;
  int port = 0;
  if (svr_sock_ != INVALID_SOCKET && ::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    address_text(address, length, ip, port);
  }
  return ip;
}

ConnectionThreads::ConnectionThreads(std::size_t limit) : limit_(limit) {}

void ConnectionThreads::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (running_ >= limit_) {
    waiting_.push_back(std::move(fn));
    return;
  }
  start(std::move(fn));
}

void ConnectionThreads::start(std::function<void()> fn) {
  ++running_;
  const auto serve_until_none_waits = [this](std::function<void()> next) {
    for (;;) {
      next();
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --running_;
        all_done_.notify_all();
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
  };
  try {
    std::thread(serve_until_none_waits, fn).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: the connection waits for the next thread that
    // ends (a later connection's, when none runs now).
    --running_;
    waiting_.push_back(std::move(fn));
  }
}

void ConnectionThreads::shutdown() {
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [this] { return running_ == 0; });
}

const std::string& received_method() {
  static const std::string kNone;
  return current_exchange ? current_exchange->method : kNone;
}

void close_after_answer() {
  if (current_exchange) current_exchange->close = true;
}

}  // namespace orvex
