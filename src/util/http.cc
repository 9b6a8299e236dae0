#include "util/http.h"

// Only the types and constants come from the header: the library itself is
// opened on the first request (see CurlLibrary below), so the type-checking
// wrappers that would name its functions are not wanted.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>

namespace orvex {
namespace {

// libcurl and the two dozen libraries it needs (TLS, Kerberos, LDAP, IDN, …)
// are loaded by the commands that send a request, on their first request, and
// by no other: a command that never talks to the network does not pay for
// mapping and relocating them at start-up. The SONAME is the one the
// development package links against, so the same library runs as when it was
// linked directly.
constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlLibrary {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

template <typename Function>
bool bind(void* handle, const char* name, Function& function, std::string& missing) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  if (function == nullptr && missing.empty()) missing = name;
  return function != nullptr;
}

std::expected<CurlLibrary, std::string> open_curl() {
  // Never closed: the library stays for the life of the process.
  void* handle = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return std::unexpected(std::string("cannot load the HTTP client library ") + kCurlLibrary + ": " +
                           (reason ? reason : "unknown reason") + " (install libcurl4)");
  }
  CurlLibrary curl;
  std::string missing;
  bind(handle, "curl_global_init", curl.global_init, missing);
  bind(handle, "curl_easy_init", curl.easy_init, missing);
  bind(handle, "curl_easy_cleanup", curl.easy_cleanup, missing);
  bind(handle, "curl_easy_reset", curl.easy_reset, missing);
  bind(handle, "curl_easy_setopt", curl.easy_setopt, missing);
  bind(handle, "curl_easy_perform", curl.easy_perform, missing);
  bind(handle, "curl_easy_getinfo", curl.easy_getinfo, missing);
  bind(handle, "curl_easy_strerror", curl.easy_strerror, missing);
  bind(handle, "curl_slist_append", curl.slist_append, missing);
  bind(handle, "curl_slist_free_all", curl.slist_free_all, missing);
  if (!missing.empty()) {
    return std::unexpected(std::string("the HTTP client library ") + kCurlLibrary + " lacks " + missing);
  }
  curl.global_init(CURL_GLOBAL_DEFAULT);
  return curl;
}

// The library, opened and initialised once per process.
const std::expected<CurlLibrary, std::string>& curl_library() {
  static const std::expected<CurlLibrary, std::string> library = open_curl();
  return library;
}

struct Sink {
  std::string body;
  std::optional<std::size_t> limit;
  bool too_large = false;
  const HttpRequest* request = nullptr;  // for its on_progress
  const CurlLibrary* library = nullptr;
  CURL* handle = nullptr;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->limit && sink->body.size() + n > *sink->limit) {
    sink->too_large = true;
    return 0;  // makes libcurl stop reading with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  if (sink->request->on_progress) {
    curl_off_t expected = -1;
    sink->library->easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    sink->request->on_progress(sink->body.size(), expected >= 0 ? std::optional<std::uint64_t>(expected) : std::nullopt);
  }
  return n;
}

// One request on a handle whose options are all unset (new, or reset).
std::expected<HttpResponse, std::string> perform(const CurlLibrary& lib, CURL* handle, const HttpRequest& request) {
  struct curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "name;" is libcurl's way to send a header whose value is empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list = lib.slist_append(header_list, line.c_str());
  }
  // Without this libcurl adds "Expect: 100-continue" to larger bodies.
  header_list = lib.slist_append(header_list, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(header_list, lib.slist_free_all);

  // The option values are passed through C varargs, so each one has exactly
  // the type libcurl reads for that option: long, curl_off_t, a pointer or a
  // function pointer.
  using WriteCallback = std::size_t (*)(char*, std::size_t, std::size_t, void*);
  Sink sink{.limit = request.max_body_bytes, .request = &request, .library = &lib, .handle = handle};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  lib.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  lib.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(handle, CURLOPT_WRITEFUNCTION, static_cast<WriteCallback>(collect));
  lib.easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  lib.easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(error_buffer));
  lib.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (request.method == "GET") lib.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  if (request.timeout) lib.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.body) {
    lib.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    lib.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  const CURLcode code = lib.easy_perform(handle);
  HttpResponse response;
  lib.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  const char* redirect_url = nullptr;
  if (lib.easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect_url) == CURLE_OK && redirect_url != nullptr) {
    response.redirect_url = redirect_url;
  }
  const char* content_type = nullptr;
  if (lib.easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    response.content_type = content_type;
  }
  if (code == CURLE_WRITE_ERROR && sink.too_large) {
    response.body_too_large = true;
    return response;
  }
  if (code != CURLE_OK) {
    std::string description = lib.easy_strerror(code);
    std::string detail = error_buffer;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && detail != description) description += ": " + detail;
    return std::unexpected(description);
  }
  response.body = std::move(sink.body);
  return response;
}

}  // namespace

std::expected<HttpResponse, std::string> http_send(const HttpRequest& request) {
  HttpSession once;  // its connection is closed with it, once the response is in
  return once.send(request);
}

HttpSession::~HttpSession() {
  // A handle exists only once the library was loaded.
  if (handle_ != nullptr) (*curl_library()).easy_cleanup(static_cast<CURL*>(handle_));
}

std::expected<HttpResponse, std::string> HttpSession::send(const HttpRequest& request) {
  const auto& library = curl_library();
  if (!library) return std::unexpected(library.error());
  const CurlLibrary& lib = *library;
  if (handle_ == nullptr) handle_ = lib.easy_init();
  if (handle_ == nullptr) return std::unexpected("could not start an HTTP request");
  CURL* handle = static_cast<CURL*>(handle_);
  auto response = perform(lib, handle, request);
  // Every option back to its default, so none points at this request's
  // buffers any longer; the open connection stays with the handle.
  lib.easy_reset(handle);
  return response;
}

}  // namespace orvex
