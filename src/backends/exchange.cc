#include "backends/backends.h"

#include "util/http.h"

namespace orvex::backends {

std::expected<Json, PostFailure> post_json(const std::string& url,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           const Json& body, std::optional<std::chrono::milliseconds> timeout) {
  HttpRequest request{.method = "POST", .url = url, .headers = std::move(headers), .body = compact(body)};
  request.timeout = timeout;
  const auto started = std::chrono::steady_clock::now();
  auto response = http_send(request);
  if (!response) {
    // The client reports its time-out as a transport failure like any other;
    // a failure that came when the bound ran out is that time-out.
    const bool timed_out = timeout && std::chrono::steady_clock::now() - started >= *timeout;
    return std::unexpected(PostFailure{std::move(response.error()), timed_out});
  }
  if (response->status >= 400) return std::unexpected(PostFailure{"HTTP " + std::to_string(response->status)});
  auto reply = parse_json(response->body);
  if (!reply) return std::unexpected(PostFailure{"bad response: " + reply.error()});
  return std::move(*reply);
}

}  // namespace orvex::backends
