// The three decision backends (mock, local model server, hosted model API):
// asking a model for a schema's answers about a state, nothing else. The
// ledger, the cache and the shared tier are the decision module's business
// (decide/decide.h).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "schema/schema.h"
#include "util/json.h"

namespace orvex {

// Defaults of the backend settings.
inline constexpr std::string_view kDefaultBackend = "local";
inline constexpr std::string_view kDefaultLocalUrl = "http://127.0.0.1:8080/v1/decide";
inline constexpr std::string_view kDefaultZarnUrl = "https://api.zarn.example/v1/mainvane";
inline constexpr std::string_view kDefaultHostedModel = "zarn-latest";

// Which backend answers a miss, and where each one is. Resolved once by the
// program's configuration; "mock", "zarn", anything else the local server.
struct BackendSettings {
  std::string name{kDefaultBackend};            // ORVEX_BACKEND as given
  std::string local_url{kDefaultLocalUrl};      // ORVEX_LOCAL_URL
  std::string zarn_url{kDefaultZarnUrl};        // ORVEX_ZARN_URL
  std::string zarn_model{kDefaultHostedModel};  // ORVEX_ZARN_MODEL
  std::optional<std::string> zarn_key;          // PELLORY_API_KEY, else ZARN_API_KEY
  // Why the hosted backend cannot be asked with these settings (a variable
  // that must be text is not), reported as the backend's error.
  std::optional<std::string> problem;
  // ORVEX_BACKEND_TIMEOUT_S: the longest one call may take, connecting
  // included; nothing leaves it to the HTTP client's own defaults.
  std::optional<std::chrono::milliseconds> timeout;
  // Why ORVEX_BACKEND_TIMEOUT_S cannot be used; every call then fails with it.
  std::optional<std::string> timeout_problem;
};

// The name the backend of these settings goes by in messages and the banner:
// "mock", "zarn" or "local".
std::string_view backend_kind(const BackendSettings& backend);

struct BackendReply {
  std::string source;
  Json answers;
};

// Why a call gave no answers: "<backend> backend: <description>" (the local
// one adds a hint line), and whether it was cut off by the time-out.
struct BackendFailure {
  std::string message;
  bool timed_out = false;
};

// Asks the backend the settings select once. Safe to call from any thread:
// it touches nothing but its arguments and the network.
std::expected<BackendReply, BackendFailure> ask_backend(const Schema& schema, const Json& state,
                                                        const BackendSettings& backend);

// The smallest numeric "confidence" among the answer objects; nothing when
// the answers are not an object or carry none.
std::optional<double> overall_confidence(const Json& answers);

// The answers and source a local model server's reply gives: its `answers`
// member, else the whole reply; source "local".
BackendReply local_reply_from(Json reply);
// The message of a local failure: "local backend: <description>" and the hint line.
std::string local_failure(std::string_view description);
// The answers and source a hosted API's reply gives: its `answers` member
// (else the empty object) and its `model` member (else "zarn").
BackendReply zarn_reply_from(const Json& reply);
// The question request objects the hosted API receives for a schema
// document's questions, by question id (the empty object without questions).
Json zarn_questions(const Json& document);

// The body the hosted API receives for these questions and this state.
Json zarn_request_body(const Json& document, const Json& state, std::string_view hosted_model);

// The message of a call cut off by the time-out, naming the backend and the bound.
std::string timeout_message(std::string_view kind, std::chrono::milliseconds bound);

}  // namespace orvex
