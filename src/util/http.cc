#include "util/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace orvex {
namespace {

struct Sink {
  std::string body;
  std::optional<std::size_t> limit;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->limit && sink->body.size() + n > *sink->limit) {
    sink->too_large = true;
    return 0;  // makes libcurl stop reading with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<HttpResponse, std::string> http_send(const HttpRequest& request) {
  global_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("could not start an HTTP request");
  CURL* handle = curl.get();

  struct curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "name;" is libcurl's way to send a header whose value is empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // Without this libcurl adds "Expect: 100-continue" to larger bodies.
  header_list = curl_slist_append(header_list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list, curl_slist_free_all);

  Sink sink{.limit = request.max_body_bytes};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (request.method == "GET") curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  if (request.body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  const CURLcode code = curl_easy_perform(handle);
  HttpResponse response;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  const char* redirect_url = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect_url) == CURLE_OK && redirect_url != nullptr) {
    response.redirect_url = redirect_url;
  }
  if (code == CURLE_WRITE_ERROR && sink.too_large) {
    response.body_too_large = true;
    return response;
  }
  if (code != CURLE_OK) {
    std::string description = curl_easy_strerror(code);
    std::string detail = error_buffer;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && detail != description) description += ": " + detail;
    return std::unexpected(description);
  }
  response.body = std::move(sink.body);
  return response;
}

}  // namespace orvex
