/*
 * Talks to a Redis-protocol server through hiredis and turns its replies into values that own
 * their text. open() connects over TCP or a unix socket, then sends AUTH and SELECT through the
 * same run() that later serves callers, so one deadline is handed to each step. run() queues a
 * batch, sends it and reads the replies in order, with SIGPIPE blocked on the thread meanwhile.
 * When a step fails on an existing context, broken() builds the message and frees the context;
 * after that run() answers "not connected".
 */
#include "shared/connection.h"

#include <hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace orvex {
namespace {

// hiredis writes with write(2): a server that went away would end the whole
// process with SIGPIPE. While a guard lives the signal is blocked on this
// thread, and one raised meanwhile is taken off the queue before unblocking,
// so the failed write becomes an ordinary EPIPE error.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE already waiting before the guard is not ours to swallow: the destructor leaves it
    // pending when this is true.
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlocked() {
    if (!already_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec now{0, 0};
        // The zero time-out makes this a poll: it takes the pending signal or returns at once.
        // Only an interruption by another signal (EINTR) is tried again.
        while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
        }
      }
    }
    // Puts the saved mask back instead of unblocking SIGPIPE, so a caller that had it blocked
    // keeps it blocked. This must follow the drain above, or the pending signal would be delivered
    // here.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool already_pending_ = false;
};

// What is left of the time until the deadline, at least a millisecond (a zero
// time-out would mean no time-out at all to the socket).
timeval time_left(SharedClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SharedClock::now());
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  // With 2.5 s left this gives 2 s and 500000 µs; with the deadline already past, 0 s and 1000 µs.
  return timeval{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
}

// hiredis reports a socket time-out as the text of EAGAIN.
std::string describe(const redisContext& context) {
  const std::string_view text = context.errstr;
  if (context.err == REDIS_ERR_IO && (text == std::strerror(EAGAIN) || text == std::strerror(EWOULDBLOCK))) {
    return "no answer within the time-out";
  }
  if (context.err == REDIS_ERR_EOF) return "the server closed the connection";
  return text.empty() ? "connection error" : std::string(text);
}

// Copies what is needed, so the hiredis reply can be freed right after. Only text, status and
// error replies have their string read, by length, so NUL bytes in a value survive. Types without
// a case of their own, arrays among them, become `other`.
SharedReply to_reply(const redisReply& reply) {
  SharedReply out;
  switch (reply.type) {
    case REDIS_REPLY_NIL: out.kind = SharedReply::Kind::nil; break;
    case REDIS_REPLY_STRING: out.kind = SharedReply::Kind::text; break;
    case REDIS_REPLY_STATUS: out.kind = SharedReply::Kind::status; break;
    case REDIS_REPLY_ERROR: out.kind = SharedReply::Kind::error; break;
    case REDIS_REPLY_INTEGER: out.kind = SharedReply::Kind::integer; break;
    default: out.kind = SharedReply::Kind::other; break;
  }
  if (out.kind == SharedReply::Kind::text || out.kind == SharedReply::Kind::status ||
      out.kind == SharedReply::Kind::error) {
    out.text.assign(reply.str, reply.len);
  }
  out.integer = reply.integer;
  return out;
}

}  // namespace

void SharedConnection::Free::operator()(redisContext* context) const { redisFree(context); }

std::string SharedConnection::broken(std::string_view during) {
  // The message comes before the reset, because describe() reads the error text stored inside the
  // context.
  std::string message = std::string(during) + ": " + describe(*context_);
  context_.reset();
  return message;
}

std::expected<SharedConnection, std::string> SharedConnection::open(const SharedSettings& settings,
                                                                    SharedClock::time_point deadline) {
  SharedConnection connection;
  const timeval budget = time_left(deadline);
  redisContext* context = settings.uses_socket()
                              ? redisConnectUnixWithTimeout(settings.socket_path.c_str(), budget)
                              : redisConnectWithTimeout(settings.host.c_str(), settings.port, budget);
  if (context == nullptr) return std::unexpected("connect: out of memory");
  // Ownership is taken before the error check: hiredis returns a context even for a failed
  // connect, and it has to be freed on that path too.
  connection.context_.reset(context);
  if (context->err != 0) return std::unexpected(connection.broken("connect"));
  if (!settings.uses_socket()) redisEnableKeepAlive(context);

  std::vector<SharedCommand> hello;
  if (settings.password) {
    if (settings.user) {
      hello.push_back({"AUTH", *settings.user, *settings.password});
    } else {
      hello.push_back({"AUTH", *settings.password});
    }
  }
  // Declared outside the `if` because a SharedCommand holds only views: this string must live
  // until run() below has sent it.
  const std::string database = std::to_string(settings.database);
  if (settings.database != 0) hello.push_back({"SELECT", database});
  if (hello.empty()) return connection;

  auto replies = connection.run(hello, deadline);
  if (!replies) return std::unexpected(std::move(replies.error()));
  for (std::size_t i = 0; i < replies->size(); ++i) {
    const SharedReply& reply = (*replies)[i];
    if (reply.kind == SharedReply::Kind::error) {
      // AUTH, when sent, is the first command. With a password and database 2, an error in reply 0
      // is about AUTH and one in reply 1 about SELECT; without a password, reply 0 belongs to
      // SELECT.
      const bool auth = settings.password && i == 0;
      // The server's own words: it is sent the password but never repeats it.
      return std::unexpected((auth ? "authentication refused: " : "select refused: ") + reply.text);
    }
  }
  return connection;
}

std::expected<std::vector<SharedReply>, std::string> SharedConnection::run(const std::vector<SharedCommand>& commands,
                                                                           SharedClock::time_point deadline) {
  if (!context_) return std::unexpected("not connected");
  const SigpipeBlocked guard;
  // Set anew for each batch, since the context would otherwise keep the time-out of an earlier
  // call.
  if (redisSetTimeout(context_.get(), time_left(deadline)) != REDIS_OK) return std::unexpected(broken("time-out"));

  std::vector<const char*> words;
  std::vector<std::size_t> lengths;
  for (const SharedCommand& command : commands) {
    words.clear();
    lengths.clear();
    for (std::string_view word : command) {
      words.push_back(word.data());
      lengths.push_back(word.size());
    }
    // This only formats the command into the context's output buffer; the first redisGetReply
    // below sends the batch. The words are copied there, so both vectors can be reused, and
    // explicit lengths let a word hold NUL bytes or lack a terminator.
    if (redisAppendCommandArgv(context_.get(), static_cast<int>(words.size()), words.data(), lengths.data()) !=
        REDIS_OK) {
      return std::unexpected(broken("send"));
    }
  }

  std::vector<SharedReply> replies;
  replies.reserve(commands.size());
  // One reply must be read per command: one left behind would be taken for an answer to the next
  // batch. A failure part-way discards the replies already read along with the connection.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(context_.get(), &raw) != REDIS_OK || raw == nullptr) return std::unexpected(broken("reply"));
    replies.push_back(to_reply(*static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  return replies;
}

}  // namespace orvex
