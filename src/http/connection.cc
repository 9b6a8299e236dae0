#include "http/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace orvex::http {
namespace {

// The one method the parser is shown: it reads a body for it by
// Content-Length or chunked coding, whatever the path.
constexpr std::string_view kShownMethod = "POST";
// The longest method looked for at the start of a request line.
constexpr std::size_t kMaxMethod = 64;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// How often a connection waiting for its next request looks whether the server stopped.
constexpr int kStopCheckMillis = 100;
// How long, and how much, a closing connection still takes from a client
// that keeps sending after its refusal.
constexpr int kLingerMillis = 2'000;
constexpr std::size_t kLingerBytes = 64 << 20;

// True once the socket is ready for `events`; false after `millis` or on an error.
bool wait_for(socket_t sock, short events, int millis) {
  pollfd entry{sock, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, millis);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

ssize_t receive_into(socket_t sock, char* ptr, std::size_t size) {
  ssize_t received = 0;
  do {
    received = ::recv(sock, ptr, size, 0);
  } while (received < 0 && errno == EINTR);
  return received;
}

// A method is an HTTP token: letters, digits and a few marks.
bool is_method_token(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

void socket_address(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc == 0) address_text(address, length, ip, port);
}

}  // namespace

void address_text(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

ConnectionStream::ConnectionStream(socket_t sock, std::chrono::milliseconds write_timeout)
    : sock_(sock), write_millis_(static_cast<int>(write_timeout.count())) {}

bool ConnectionStream::wait_readable(int millis) const {
  if (overdue() || !wait_for(sock_, POLLIN, millis)) {
    timed_out_ = true;
    return false;
  }
  return true;
}

bool ConnectionStream::is_readable() const { return offset_ < buffer_.size() || wait_readable(read_wait()); }

bool ConnectionStream::is_writable() const { return wait_for(sock_, POLLOUT, write_millis_); }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (offset_ == buffer_.size() && size >= kReadChunk) {
    // A large read (a body) goes straight to its destination.
    if (!wait_readable(read_wait())) return -1;
    return receive_into(sock_, ptr, size);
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

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t sent = 0;
  do {
    sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  socket_address(sock_, true, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  socket_address(sock_, false, ip, port);
}

bool ConnectionStream::await_request(std::chrono::milliseconds wait, const std::function<bool()>& stopped) {
  deadline_.reset();
  timed_out_ = false;
  auto millis = wait.count();
  while (offset_ == buffer_.size()) {
    if (stopped() || millis <= 0) return false;
    const int slice = static_cast<int>(std::min<long long>(millis, kStopCheckMillis));
    millis -= slice;
    if (wait_for(sock_, POLLIN, slice) && receive(0) <= 0) return false;
  }
  return true;
}

bool ConnectionStream::read_head(std::chrono::milliseconds deadline, std::chrono::milliseconds body_deadline) {
  deadline_ = Clock::now() + deadline;
  buffer_.erase(0, offset_);
  offset_ = 0;
  std::size_t searched = 0;
  while (!head_end(searched)) {
    if (buffer_.size() > kMaxHeadBytes) return true;
    searched = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
    if (receive(read_wait()) <= 0) return false;
  }
  // The rest of the request is the body, under a deadline of its own that
  // starts now: a slow body after a quick head is not cut by the head's.
  deadline_ = Clock::now() + body_deadline;
  return true;
}

std::string ConnectionStream::show_method_as_post() {
  const std::string_view line = std::string_view(buffer_).substr(offset_, kMaxMethod + 1);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, space).find('\n') != std::string_view::npos) return "";
  std::string method(line.substr(0, space));
  // A word that is no method is left as it is, for the parser to refuse.
  if (is_method_token(method) && method != kShownMethod) buffer_.replace(offset_, space, kShownMethod);
  return method;
}

// Appends what the socket has (after waiting up to `millis`, 0: not at all):
// the count of bytes read, 0 at the peer's end, -1 on a time-out, an error or
// once the deadline has passed (bytes that keep coming do not extend it).
ssize_t ConnectionStream::receive(int millis) {
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  if (!wait_readable(millis)) return -1;
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadChunk);
  const ssize_t received = receive_into(sock_, buffer_.data() + old_size, kReadChunk);
  buffer_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
  return received;
}

// True when the buffer, from `from` on, holds the empty line that ends a
// head (lines end in CRLF or, as the parser also takes, in LF alone).
bool ConnectionStream::head_end(std::size_t from) const {
  const std::string_view text(buffer_);
  for (std::size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at >= 1 && text[at - 1] == '\n') return true;
    if (at >= 2 && text[at - 1] == '\r' && text[at - 2] == '\n') return true;
  }
  return false;
}

bool ConnectionStream::overdue() const { return deadline_ && Clock::now() >= *deadline_; }

// How long one read may wait: what is left of the current deadline (0 once
// it has passed); between requests, no read waits.
int ConnectionStream::read_wait() const {
  if (!deadline_) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void close_after_unread(socket_t sock) {
  ::shutdown(sock, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMillis);
  std::size_t dropped = 0;
  char sink[16 * 1024];
  while (dropped < kLingerBytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !wait_for(sock, POLLIN, static_cast<int>(left))) break;
    const ssize_t received = receive_into(sock, sink, sizeof sink);
    if (received <= 0) break;
    dropped += static_cast<std::size_t>(received);
  }
  ::close(sock);
}

void close_now(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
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

}  // namespace orvex::http
