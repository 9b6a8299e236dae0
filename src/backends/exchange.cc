/*
 * Posts a JSON body and parses the reply, turning a transport error, a status of 400 or above or
 * unparsable text into one message, which the calling backend puts its own name in front of.
 */
#include "backends/backends.h"

#include "util/http.h"

namespace orvex::backends {

std::expected<Json, std::string> post_json(const std::string& url,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           const Json& body) {
  HttpRequest request{.method = "POST", .url = url, .headers = std::move(headers), .body = compact(body)};
  auto response = http_send(request);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status >= 400) return std::unexpected("HTTP " + std::to_string(response->status));
  auto reply = parse_json(response->body);
  if (!reply) return std::unexpected("bad response: " + reply.error());
  return std::move(*reply);
}

}  // namespace orvex::backends
