#include "backends/decide.h"

// Placeholder until the backends land.
namespace orvex {

std::expected<DecideOutcome, std::string> decide_cached(Ledger&, const Schema&, const Json&, std::string_view) {
  return std::unexpected("not built yet");
}
std::expected<BackendReply, std::string> ask_backend(const Schema&, const Json&) {
  return std::unexpected("not built yet");
}
std::optional<double> overall_confidence(const Json&) { return std::nullopt; }
DecisionRecord fresh_record(std::string_view, const Schema&, const Json&, Json, std::string) { return {}; }

}  // namespace orvex
