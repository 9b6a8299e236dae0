// The three decision backends behind ask_backend, private to this module.
// Each turns a schema document's questions and a state into answers.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/ask.h"
#include "util/json.h"

namespace orvex::backends {

// Appended to every failure of the local backend but a time-out.
extern const std::string_view kNoBackendHint;

// The question request object the hosted API receives for one question.
Json question_request(const Json& question);

// Fixed answers from the questions alone; no network, never fails.
BackendReply ask_mock(const Json& document);

// POSTs {"questions","state"} to the local model server's URL. Failures are
// prefixed with "local backend: " and carry the hint line.
std::expected<BackendReply, BackendFailure> ask_local(const Json& document, const Json& state,
                                                      const BackendSettings& settings);

// POSTs {"model","questions","state"} to the hosted API's URL with its key.
// Failures are prefixed with "zarn backend: ".
std::expected<BackendReply, BackendFailure> ask_zarn(const Json& document, const Json& state,
                                                     const BackendSettings& settings);

// Why one JSON POST gave no usable reply: the transport description, "HTTP
// <status>" for a status of 400 or more, or "bad response: <reader's
// description>"; the caller adds its own prefix.
struct PostFailure {
  std::string description;
  bool timed_out = false;
};

// Sends one JSON POST, within `timeout` when there is one, and reads the
// reply as JSON.
std::expected<Json, PostFailure> post_json(const std::string& url,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           const Json& body, std::optional<std::chrono::milliseconds> timeout);

}  // namespace orvex::backends
