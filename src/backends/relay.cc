/*
 * Sends an already built request on to a model server and hands back whatever comes, without
 * reading status or body; only a transport failure is an error.
 */
#include "backends/relay.h"

#include "util/http.h"

namespace orvex {

std::expected<RelayReply, BackendFailure> relay_to_model(const RelayRequest& request) {
  HttpRequest sent{.method = "POST", .url = request.url, .headers = request.headers, .body = request.body};
  sent.timeout = request.timeout;
  const auto started = std::chrono::steady_clock::now();
  auto response = http_send(sent);
  if (!response) {
    // A failure counts as a time-out when at least the whole bound has passed; without a bound it
    // is never one.
    const bool timed_out = request.timeout && std::chrono::steady_clock::now() - started >= *request.timeout;
    return std::unexpected(BackendFailure{std::move(response.error()), timed_out});
  }
  return RelayReply{static_cast<int>(response->status), std::move(response->body), std::move(response->content_type)};
}

}  // namespace orvex
