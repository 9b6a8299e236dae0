#include "backends/backends.h"


namespace orvex::backends {
namespace {

// Appended to every local failure: the local backend is the default, so a
// first-time user with no model server running lands here.
constexpr std::string_view kNoBackendHint =
    "no decision backend reachable. Point ORVEX_LOCAL_URL at your model, set ORVEX_BACKEND=zarn "
    "(with ZARN_API_KEY), or =mock to try it out. (recall/use never need a backend.)";

}  // namespace

std::expected<BackendReply, std::string> ask_local(const Json& document, const Json& state, const std::string& url) {
  const Json* questions = member(document, "questions");
  const Json body{{"questions", questions ? *questions : Json::object()}, {"state", state}};

  auto reply = post_json(url, {{"content-type", "application/json"}}, body);
  if (!reply) {
    return std::unexpected("local backend: " + reply.error() + "\n" + std::string(kNoBackendHint));
  }
  // A model server may answer with {"answers": …} or with the answers alone.
  if (const Json* answers = member(*reply, "answers")) {
    return BackendReply{.source = "local", .answers = *answers};
  }
  return BackendReply{.source = "local", .answers = std::move(*reply)};
}

}  // namespace orvex::backends
