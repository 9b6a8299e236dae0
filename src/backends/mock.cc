/*
 * Answers a schema document's questions with fixed values and no network call, so the same
 * document gives the same reply. A question's type decides the shape of its answer, and a document
 * without a questions object gives empty answers.
 */
#include "backends/backends.h"

namespace orvex::backends {
namespace {

constexpr double kMockConfidence = 0.9;

Json mock_choice(const Json& question) {
  std::string pick = "a";
  // Options ["yes", "no"] give "yes"; a missing or empty list, or one whose first entry is not a
  // string, leaves "a".
  if (const Json* options = member(question, "options");
      options && options->is_array() && !options->empty() && options->front().is_string()) {
    pick = options->front().get<std::string>();
  }
  return Json{{"choice", pick}, {"confidence", kMockConfidence}, {"probabilities", Json{{pick, kMockConfidence}}}};
}

Json mock_score(const Json& question) {
  Json level = 0;
  if (const Json* levels = member(question, "levels"); levels && levels->is_array() && !levels->empty()) {
    // The level keeps its JSON type, so a text level makes a text score.
    level = levels->front();
  }
  return Json{{"confidence", kMockConfidence}, {"score", std::move(level)}};
}

}  // namespace

BackendReply ask_mock(const Json& document) {
  Json answers = Json::object();
  if (const Json* questions = member(document, "questions"); questions && questions->is_object()) {
    for (const auto& [id, question] : questions->items()) {
      const auto type = string_member(question, "type");
      if (type == "choice") {
        answers[id] = mock_choice(question);
      } else if (type == "score") {
        answers[id] = mock_score(question);
      } else {
        answers[id] = Json{{"confidence", kMockConfidence}, {"value", true}};
      }
    }
  }
  return BackendReply{.source = "mock", .answers = std::move(answers)};
}

}  // namespace orvex::backends
