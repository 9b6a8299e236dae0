/*
 * Speaks the hosted API's protocol: it rewrites a schema document's questions into request
 * objects, posts them with the state and the model name, and reads source and answers from the
 * reply. ask_zarn does the exchange through post_json, while the request and reply builders need
 * no network and can be used alone.
 */
#include "backends/backends.h"


namespace orvex::backends {
namespace {

// Choice criteria: the question's own object, else one member per string option.
Json choice_criteria(const Json& question) {
  // Criteria that are not an object are ignored, and the options are used instead.
  if (const Json* criteria = member(question, "criteria"); criteria && criteria->is_object()) return *criteria;
  Json built = Json::object();
  if (const Json* options = member(question, "options"); options && options->is_array()) {
    for (const Json& option : *options) {
      // Options "open" and "closed" become {"open":"open","closed":"closed"}; a repeated option
      // collapses into one member.
      if (option.is_string()) built[option.get<std::string>()] = option;
    }
  }
  return built;
}

// Score criteria: the question's own array, else the levels as texts.
Json score_criteria(const Json& question) {
  if (const Json* criteria = member(question, "criteria"); criteria && criteria->is_array()) return *criteria;
  Json built = Json::array();
  if (const Json* levels = member(question, "levels"); levels && levels->is_array()) {
    // Levels 1 and "high" become "1" and "high": texts stay as they are, other values turn into
    // their compact JSON. Order and repeats are kept.
    for (const Json& level : *levels) built.push_back(level.is_string() ? level : Json(compact(level)));
  }
  return built;
}

}  // namespace

Json question_request(const Json& question) {
  const auto type = string_member(question, "type");
  Json request{{"instructions", string_or(question, "instructions", "")}};
  if (type == "choice") {
    request["type"] = "choice";
    request["criteria"] = choice_criteria(question);
  } else if (type == "score") {
    request["type"] = "score";
    request["criteria"] = score_criteria(question);
  } else {
    // Any other type, or none at all, ends here and carries no criteria.
    request["type"] = "noul";
  }
  return request;
}

std::expected<BackendReply, BackendFailure> ask_zarn(const Json& document, const Json& state,
                                                     const BackendSettings& settings) {
  // Returned before anything is sent.
  if (settings.problem) return std::unexpected(BackendFailure{"zarn backend: " + *settings.problem});
  std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
  // Without a key the request still goes out, just without this header.
  if (settings.zarn_key) headers.emplace_back("authorization", "Bearer " + *settings.zarn_key);

  auto reply = post_json(settings.zarn_url, std::move(headers), zarn_request_body(document, state, settings.zarn_model),
                         settings.timeout);
  if (!reply) {
    // The bound can be dereferenced here because post_json sets timed_out only when it was given
    // one.
    if (reply.error().timed_out) return std::unexpected(BackendFailure{timeout_message("zarn", *settings.timeout), true});
    return std::unexpected(BackendFailure{"zarn backend: " + reply.error().description});
  }

  return zarn_reply_from(*reply);
}

}  // namespace orvex::backends

namespace orvex {

BackendReply zarn_reply_from(const Json& reply) {
  const Json* answers = member(reply, "answers");
  return BackendReply{.source = string_member(reply, "model").value_or("zarn"),
                      .answers = answers ? *answers : Json::object()};
}

Json zarn_questions(const Json& document) {
  Json questions = Json::object();
  // A document without a questions object gives an empty object, not an error.
  if (const Json* asked = member(document, "questions"); asked && asked->is_object()) {
    for (const auto& [id, question] : asked->items()) questions[id] = backends::question_request(question);
  }
  return questions;
}

Json zarn_request_body(const Json& document, const Json& state, std::string_view hosted_model) {
  return Json{{"model", std::string(hosted_model)}, {"questions", zarn_questions(document)}, {"state", state}};
}

}  // namespace orvex::backends
