#include "store/bundle.h"

// Placeholder until bundle export lands.
namespace orvex {

std::vector<Json> export_bundles(const std::filesystem::path&, const std::optional<std::string>&) { return {}; }

}  // namespace orvex
