/*
 * Picks one of three backends by name, asks it once, and supplies the small helpers used around
 * such a call: the backend's display name, the lowest confidence in a set of answers, and the text
 * of a time-out. It keeps no state of its own.
 */
#include "backends/ask.h"

#include <algorithm>

#include "backends/backends.h"

namespace orvex {

std::string_view backend_kind(const BackendSettings& backend) {
  if (backend.name == "mock") return "mock";
  if (backend.name == "zarn") return "zarn";
  return "local";
}

std::expected<BackendReply, BackendFailure> ask_backend(const Schema& schema, const Json& state,
                                                        const BackendSettings& backend) {
  // Checked before the name, so an unusable time-out setting fails every backend, the mock
  // included.
  if (backend.timeout_problem) return std::unexpected(BackendFailure{*backend.timeout_problem});
  if (backend.name == "mock") return backends::ask_mock(schema.document);
  if (backend.name == "zarn") return backends::ask_zarn(schema.document, state, backend);
  return backends::ask_local(schema.document, state, backend);
}

std::optional<double> overall_confidence(const Json& answers) {
  if (!answers.is_object()) return std::nullopt;
  std::optional<double> lowest;
  for (const auto& answer : answers) {
    if (!answer.is_object()) continue;
    if (const auto confidence = number_member(answer, "confidence")) {
      // Answers with confidences 0.9 and 0.4 give 0.4; an answer without a number is skipped, not
      // counted as zero.
      lowest = lowest ? std::min(*lowest, *confidence) : *confidence;
    }
  }
  return lowest;
}

std::string timeout_message(std::string_view kind, std::chrono::milliseconds bound) {
  // Whole seconds as they were given, else with the milliseconds.
  const auto ms = bound.count();
  std::string shown = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: 2050 ms gives 1050, then "050", then "05", shown as
    // "2.05". The trimming loop ends because the remainder is not zero.
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    shown += "." + fraction;
  }
  return std::string(kind) + " backend: no answer within " + shown + " s (ORVEX_BACKEND_TIMEOUT_S)";
}

}  // namespace orvex
