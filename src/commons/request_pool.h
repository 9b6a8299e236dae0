// Many requests to the catalogue over a few kept-alive connections at once,
// for pushing a cache: handed out in order, stopped at the first failure.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/hosted.h"
#include "util/http.h"

namespace orvex {

struct HostedCall {
  std::string method;
  std::string path;
  Json body;
};

struct PoolOutcome {
  std::size_t acknowledged = 0;  // calls the service answered without an error
  // The error of the first failed call (in the order given), if one failed.
  std::optional<std::string> error;
};

class RequestPool {
 public:
  // `connections` (at least 1) requests are in flight at most.
  explicit RequestPool(std::size_t connections);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // One request on the pool's first connection; a failing reply's status
  // goes to `failed_status` when given (see RequestOptions).
  std::expected<HostedReply, std::string> send(const HostedConfig& config, const HostedCall& call,
                                               std::uint16_t* failed_status = nullptr);

  // Sends every call, several at a time, starting them in the order given.
  // After a failure no further call is started; the calls already under way
  // finish, and what the service acknowledged stays acknowledged.
  // `on_acknowledged` runs once per acknowledged call, one at a time.
  PoolOutcome send_all(const HostedConfig& config, const std::vector<HostedCall>& calls,
                       const std::function<void()>& on_acknowledged = {});

 private:
  std::vector<std::unique_ptr<HttpSession>> sessions_;
};

}  // namespace orvex
