// The pieces of the listener that deal with one connection: its bytes read
// under deadlines, and the threads connections run on. Private to src/http.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orvex::http {

// The bytes of one connection, read ahead into a buffer that lives as long as
// the connection, so bytes of the next request that arrive with this one are
// kept for it. Every read is bounded by a deadline for the whole of what is
// being read (the head, then the body), not per read: a client that sends a
// byte now and then cannot hold the connection past it.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, std::chrono::milliseconds write_timeout);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

  // Waits up to `wait` for the first byte of the next request: true once
  // there is one; false when the peer closed, the wait ran out or `stopped`
  // says so (looked at a few times a second).
  bool await_request(std::chrono::milliseconds wait, const std::function<bool()>& stopped);

  // Reads ahead until the buffer holds the request's whole head (up to its
  // empty line), within `deadline` of now: false when the deadline passes
  // (timed_out() then says so) or the peer ends first. A head longer than
  // the buffer's bound stops the reading ahead; the parser reads the rest,
  // still under the deadline. The body's deadline starts once the head is in.
  bool read_head(std::chrono::milliseconds deadline, std::chrono::milliseconds body_deadline);

  // Shows the parser the method of the request line at the front of the
  // buffer as POST, so that it reads headers and body by one rule for every
  // method. Returns the method as sent: the first word of the line, or the
  // empty text when there is no line to speak of.
  std::string show_method_as_post();

  // True when a read failed because the current deadline passed.
  bool timed_out() const { return timed_out_; }

  // Whether anything of the next request has already been received.
  bool has_buffered() const { return offset_ < buffer_.size(); }

 private:
  ssize_t receive(int millis);
  bool head_end(std::size_t from) const;
  bool overdue() const;
  int read_wait() const;
  bool wait_readable(int millis) const;

  socket_t sock_;
  int write_millis_;
  std::string buffer_;
  std::size_t offset_ = 0;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline_;  // of the head or the body being read
  mutable bool timed_out_ = false;
};

// Closes a connection whose client may still be sending: the answer already
// written stays deliverable (closing with unread bytes would reset the
// connection and could discard it), so what still comes is read and dropped,
// for a short while at most, before the socket closes.
void close_after_unread(socket_t sock);
void close_now(socket_t sock);

// Runs each accepted connection on a thread of its own, up to `limit` at
// once; later connections wait for one to end. A fixed pool would let as many
// slow clients as it has threads keep every other client waiting; here they
// only hold threads of their own until the deadlines close them.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t limit);
  void enqueue(std::function<void()> fn) override;
  // Waits until every connection has ended.
  void shutdown() override;

 private:
  void start(std::function<void()> fn);  // with mutex_ held

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> waiting_;
  std::size_t running_ = 0;
};

// The numeric text of a socket address and its port.
void address_text(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port);

}  // namespace orvex::http
