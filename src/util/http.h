// The one HTTP client of the system (libcurl underneath): backends, the hosted
// catalogue and `add` all send their requests through it. No time-outs,
// retries or proxies of our own: libcurl's defaults apply. libcurl is loaded
// on the first request, so only commands that send one pay for loading it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

struct HttpRequest {
  std::string method;  // "GET", "POST" or "PUT"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::optional<std::string> body;                            // sent as is when present
  // When set, reading stops once the body would exceed this many bytes; the
  // response then has `body_too_large` set and an empty `body`.
  std::optional<std::size_t> max_body_bytes;
  // Called as the response body arrives: the bytes received so far and, when
  // the response declares it, how many there will be.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> expected)> on_progress;
  // When set, the whole exchange (connecting included) is given up after
  // this long, as a transport failure; unset, libcurl's defaults apply.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool body_too_large = false;
  // Where a redirect points (its Location made absolute against the request's
  // URL); nothing when the response carries no Location. Never followed here.
  std::optional<std::string> redirect_url;
  // The response's Content-Type; nothing when it carries none.
  std::optional<std::string> content_type;
};

// Sends the request and waits for the whole response. A transport failure
// (no connection, name not resolved, TLS failure) is a one-line description:
// libcurl's text for the error code, and its error buffer when that says more.
// Any HTTP status, 4xx and 5xx included, is a response, not an error. When
// libcurl itself cannot be loaded, every request fails with a line naming it.
// The connection is closed when the response is in.
std::expected<HttpResponse, std::string> http_send(const HttpRequest& request);

// Requests sent one after another whose connections are kept open between
// them, so a run of requests to one server pays for one connection, not one
// each. Each request is sent as http_send sends it. One thread at a time:
// requests in parallel use a session each.
class HttpSession {
 public:
  HttpSession() = default;
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  std::expected<HttpResponse, std::string> send(const HttpRequest& request);

 private:
  void* handle_ = nullptr;  // the library's handle, made on the first request
};

}  // namespace orvex
