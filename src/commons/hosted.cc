#include "commons/hosted.h"

// Placeholder until the hosted client lands.
namespace orvex {

HostedConfig hosted_config() { return {}; }
std::expected<HostedReply, std::string> hosted_request(const HostedConfig&, std::string_view, std::string_view,
                                                       const std::optional<Json>&) {
  return std::unexpected("not built yet");
}
std::expected<void, std::string> ensure_write_key(const std::filesystem::path&) {
  return std::unexpected("not built yet");
}
std::string format_micros(std::int64_t) { return "0.000000"; }

}  // namespace orvex
