#include "serve/serve.h"

// Placeholder until the server lands.
namespace orvex {

std::expected<void, std::string> serve(const ServeOptions&, const std::filesystem::path&, const std::string&) {
  return std::unexpected("serve: not built yet");
}

}  // namespace orvex
