#include "serve/http/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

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

  bool is_readable() const override { return offset_ < buffer_.size() || wait_for(sock_, POLLIN, read_millis_); }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_millis_); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ == buffer_.size() && size >= kReadChunk) {
      // A large read (a body) goes straight to its destination.
      if (!wait_for(sock_, POLLIN, read_millis_)) return -1;
      ssize_t received = 0;
      do {
        received = ::recv(sock_, ptr, size, 0);
      } while (received < 0 && errno == EINTR);
      return received;
    }
    if (offset_ == buffer_.size()) {
      const ssize_t received = receive(read_millis_);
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
  // false when the peer closed, `millis` passed or `stopped` says so.
  template <typename Stopped>
  bool await_request(int millis, Stopped stopped) {
    while (offset_ == buffer_.size()) {
      if (stopped() || millis <= 0) return false;
      const int slice = std::min(millis, kStopCheckMillis);
      millis -= slice;
      if (wait_for(sock_, POLLIN, slice) && receive(0) <= 0) return false;
    }
    return true;
  }

  // Reads ahead until the buffer holds the whole request line, then shows the
  // library its method as POST. Returns the method as sent: the first word of
  // the line, or the empty text when there is no line to speak of.
  std::string show_method_as_post() {
    buffer_.erase(0, offset_);
    offset_ = 0;
    std::size_t end = 0;
    while ((end = buffer_.find('\n', offset_)) == std::string::npos) {
      if (buffer_.size() - offset_ > kMaxRequestLine || receive(read_millis_) <= 0) return "";
    }
    const std::string_view line(buffer_.data() + offset_, end - offset_);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return "";
    std::string method(line.substr(0, space));
    // A word that is no method is left as it is, for the library to refuse.
    if (is_method_token(method) && method != kShownMethod) buffer_.replace(offset_, space, kShownMethod);
    return method;
  }

 private:
  // Appends what the socket has (after waiting up to `millis`): the count of
  // bytes read, 0 at the peer's end, -1 on a time-out or an error.
  ssize_t receive(int millis) {
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
    if (millis > 0 && !wait_for(sock_, POLLIN, millis)) return -1;
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadChunk);
    ssize_t received = 0;
    do {
      received = ::recv(sock_, buffer_.data() + old_size, kReadChunk, 0);
    } while (received < 0 && errno == EINTR);
    buffer_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
    return received;
  }

  socket_t sock_;
  int read_millis_;
  int write_millis_;
  std::string buffer_;
  std::size_t offset_ = 0;
};

}  // namespace

bool RoutedServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, to_millis(read_timeout_sec_, read_timeout_usec_),
                          to_millis(write_timeout_sec_, write_timeout_usec_));
  const auto stopped = [this] { return svr_sock_ == INVALID_SOCKET; };
  bool answered = false;
  for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!stream.await_request(static_cast<int>(keep_alive_timeout_sec_ * 1000), stopped)) break;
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

const std::string& received_method() {
  static const std::string kNone;
  return current_exchange ? current_exchange->method : kNone;
}

void close_after_answer() {
  if (current_exchange) current_exchange->close = true;
}

}  // namespace orvex
