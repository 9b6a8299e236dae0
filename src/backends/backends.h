// The three decision backends behind ask_backend, private to this module.
// Each turns a schema document's questions and a state into answers.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/decide.h"
#include "util/json.h"

namespace orvex::backends {

// Fixed answers from the questions alone; no network, never fails.
BackendReply ask_mock(const Json& document);

// POSTs {"questions","state"} to the local model server's URL. Failures are
// prefixed with "local backend: " and carry the hint line.
std::expected<BackendReply, std::string> ask_local(const Json& document, const Json& state, const std::string& url);

// POSTs {"model","questions","state"} to the hosted API's URL with its key.
// Failures are prefixed with "zarn backend: ".
std::expected<BackendReply, std::string> ask_zarn(const Json& document, const Json& state,
                                                  const BackendSettings& settings);

// The body the hosted API receives for these questions and this state.
Json zarn_request_body(const Json& document, const Json& state, std::string_view hosted_model);

// Sends one JSON POST and reads the reply as JSON. The error is the transport
// description, "HTTP <status>" for a status of 400 or more, or
// "bad response: <reader's description>"; the caller adds its own prefix.
std::expected<Json, std::string> post_json(const std::string& url,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           const Json& body);

}  // namespace orvex::backends
