// Relaying a request as it came to a model server, for the server's routes
// that speak the model's own protocols: the body and the headers that belong
// to the model go up unchanged, and the model's reply comes back whole.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/ask.h"

namespace orvex {

struct RelayRequest {
  std::string url;
  std::string body;  // the bytes as the client sent them
  // Sent as given (Content-Type, and Authorization where the client sent one).
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> timeout;
};

// The model's reply as it came: any status, its body and its content type.
struct RelayReply {
  int status = 0;
  std::string body;
  std::optional<std::string> content_type;
};

// POSTs the request. A model that cannot be reached is a failure with the
// transport's description (`timed_out` when the bound cut it off); every
// status is a reply.
std::expected<RelayReply, BackendFailure> relay_to_model(const RelayRequest& request);

}  // namespace orvex
