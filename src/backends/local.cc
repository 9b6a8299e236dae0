#include "backends/backends.h"


namespace orvex::backends {

// Appended to every local failure: the local backend is the default, so a
// first-time user with no model server running lands here.
extern const std::string_view kNoBackendHint;
const std::string_view kNoBackendHint =
    "no decision backend reachable. Point ORVEX_LOCAL_URL at your model, set ORVEX_BACKEND=zarn "
    "(with ZARN_API_KEY), or =mock to try it out. (recall/use never need a backend.)";

std::expected<BackendReply, BackendFailure> ask_local(const Json& document, const Json& state,
                                                      const BackendSettings& settings) {
  const Json* questions = member(document, "questions");
  const Json body{{"questions", questions ? *questions : Json::object()}, {"state", state}};

  auto reply = post_json(settings.local_url, {{"content-type", "application/json"}}, body, settings.timeout);
  if (!reply) {
    // A server that answers too slowly was reached: the hint is for one that was not.
    if (reply.error().timed_out) return std::unexpected(BackendFailure{timeout_message("local", *settings.timeout), true});
    return std::unexpected(BackendFailure{local_failure(reply.error().description)});
  }
  return local_reply_from(std::move(*reply));
}

}  // namespace orvex::backends

namespace orvex {

BackendReply local_reply_from(Json reply) {
  // A model server may answer with {"answers": …} or with the answers alone.
  if (const Json* answers = member(reply, "answers")) return BackendReply{.source = "local", .answers = *answers};
  return BackendReply{.source = "local", .answers = std::move(reply)};
}

std::string local_failure(std::string_view description) {
  return "local backend: " + std::string(description) + "\n" + std::string(backends::kNoBackendHint);
}

}  // namespace orvex::backends
