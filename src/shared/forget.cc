/*
 * Removes decisions from the shared tier over one connection of its own, opened for the call and
 * closed on return. Fingerprints become prefixed keys, which go out in DEL batches whose integer
 * replies are summed. The first failure ends the call with an error, while batches already
 * answered stay deleted.
 */
#include "shared/forget.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "shared/connection.h"
#include "shared/tier.h"

namespace orvex {
namespace {

// Keys deleted per command: a whole schema's decisions go in several.
constexpr std::size_t kKeysPerCommand = 1000;
constexpr std::chrono::milliseconds kLeastWait{10000};

}  // namespace

std::expected<std::uint64_t, std::string> delete_shared_decisions(const SharedSettings& settings,
                                                                  std::span<const std::string> fingerprints) {
  if (fingerprints.empty()) return 0;
  // The default time-out of 300 ms is raised to 10 s here; a configured 60 s is kept.
  const auto wait = std::max(settings.timeout, kLeastWait);
  auto connection = SharedConnection::open(settings, SharedClock::now() + wait);
  if (!connection) return std::unexpected(shown_address(settings) + ": " + connection.error());
  // Commands hold only string views, so this vector must own the key texts until the last batch is
  // sent.
  std::vector<std::string> keys;
  keys.reserve(fingerprints.size());
  for (const std::string& fingerprint : fingerprints) keys.push_back(shared_decision_key(settings.prefix, fingerprint));
  std::uint64_t deleted = 0;
  // With 2500 keys the batches are 1000, 1000 and 500, each with a fresh deadline.
  for (std::size_t from = 0; from < keys.size(); from += kKeysPerCommand) {
    SharedCommand command{"DEL"};
    const std::size_t to = std::min(keys.size(), from + kKeysPerCommand);
    for (std::size_t at = from; at < to; ++at) command.push_back(keys[at]);
    auto replies = connection->run({command}, SharedClock::now() + wait);
    if (!replies) return std::unexpected(shown_address(settings) + ": " + replies.error());
    const SharedReply& reply = replies->front();
    if (reply.kind != SharedReply::Kind::integer) {
      return std::unexpected(shown_address(settings) + ": " + (reply.kind == SharedReply::Kind::error ? reply.text : "unexpected reply to DEL"));
    }
    deleted += static_cast<std::uint64_t>(reply.integer);
  }
  return deleted;
}

}  // namespace orvex
