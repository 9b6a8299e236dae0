// One connection to a server that speaks the Redis protocol, through hiredis:
// connect (with AUTH and SELECT), and send a batch of commands in one round
// trip (pipelined) with every wait bounded by a deadline.
//
// A failed connect, an I/O error, a time-out or a protocol error is returned
// as a message and leaves the connection broken (usable() is false): the
// holder drops it and opens a new one. A server's error reply to one command
// (OOM, WRONGTYPE, LOADING, ...) is a reply like any other and leaves the
// connection usable. No message carries the password: messages name the
// address through shown_address(), which leaves it out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/settings.h"

struct redisContext;

namespace orvex {

using SharedClock = std::chrono::steady_clock;

struct SharedReply {
  enum class Kind { nil, text, status, integer, error, other };
  Kind kind = Kind::nil;
  std::string text;  // the string of text, status and error replies
  long long integer = 0;
};

// One command as its words, for example {"SET", key, value, "NX"}.
using SharedCommand = std::vector<std::string_view>;

class SharedConnection {
 public:
  // Connects, then authenticates and selects the database when the settings
  // ask for it, all before `deadline`.
  static std::expected<SharedConnection, std::string> open(const SharedSettings& settings,
                                                           SharedClock::time_point deadline);

  // Sends the commands in one write and reads one reply per command, in
  // order, waiting no longer than the deadline for any read or write.
  std::expected<std::vector<SharedReply>, std::string> run(const std::vector<SharedCommand>& commands,
                                                           SharedClock::time_point deadline);

  // False once an I/O, time-out or protocol error has broken the connection.
  bool usable() const { return context_ != nullptr; }

 private:
  struct Free {
    void operator()(redisContext* context) const;
  };
  std::unique_ptr<redisContext, Free> context_;

  std::string broken(std::string_view during);
};

}  // namespace orvex
