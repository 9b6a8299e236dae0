// The HTTP server as the routes need it: the library's request parser over
// connections this module reads itself, so that every request reaches the
// route table whatever its method and however its body is framed.
//
// The library accepts only the methods it knows and reads a body only for
// some of them; an unknown method is refused before its headers are read (so
// a token it carries is never seen), and a GET with a body leaves that body
// to be taken for the next request. Here every request line is shown to the
// library as POST, so it reads headers and body by one rule for all methods,
// and the handlers see the method the client sent through received_method().
// Private to the serve module.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace orvex {

class RoutedServer final : public httplib::Server {
 public:
  // The numeric address the listening socket is bound to ("127.0.0.1",
  // "::1"); the empty text before binding.
  std::string bound_address() const;

  // Lets as many connections wait to be accepted as the system allows: the
  // library listens with a queue of 5, and connections beyond it wait
  // seconds for the system to retry them, as when many clients connect at
  // once. Call after binding.
  void widen_accept_queue();

 private:
  // Serves one accepted connection until it closes, its keep-alive time or
  // request count runs out, the server stops, or an answer asks to close it.
  bool process_and_close_socket(socket_t sock) override;
};

// Runs each accepted connection on a thread of its own, up to `limit` at
// once; later connections wait for one to end. A fixed pool would let as many
// slow clients as it has threads keep every other client waiting; here they
// only hold threads of their own until the time-outs close them.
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

// The method of the request being answered on this thread, as the client
// sent it. Only meaningful inside the server's handlers.
const std::string& received_method();

// The connection of the request being answered on this thread is closed once
// the answer is written (for requests whose end cannot be told, so that what
// follows is never read as a request of its own).
void close_after_answer();

}  // namespace orvex
