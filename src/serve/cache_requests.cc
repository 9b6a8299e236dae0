/*
 * Turns a request's body members and Cache-Control headers into one cache policy, and carries out
 * the forgetting of a single decision. For the policy the body is read first and the headers after
 * it, so a header can turn refresh or no_store on but not off again; the schema comes last.
 * Forgetting settles on one fingerprint, given or computed, then deletes it. Bad input ends either
 * path with a message before anything is deleted.
 */
#include "serve/cache_requests.h"

#include <charconv>
#include <vector>

#include "canon/fingerprint.h"
#include "shared/forget.h"
#include "util/text.h"

namespace orvex {
namespace {

// Strips spaces and tabs only; a text of nothing else comes back empty, which callers test for.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Every Cache-Control directive of the request, in order.
std::vector<std::string_view> cache_directives(const HeaderList& headers) {
  // These views point into the strings of `headers`, which must outlive the result.
  std::vector<std::string_view> directives;
  for (const auto& [name, value] : headers) {
    if (!is_header_named(name, "Cache-Control")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Blank pieces are dropped: "no-cache, , max-age=60" yields "no-cache" and "max-age=60".
      const std::string_view directive = trimmed(rest.substr(0, comma));
      if (!directive.empty()) directives.push_back(directive);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return directives;
}

std::expected<bool, std::string> boolean_member(const Json& body, std::string_view name) {
  const Json* value = member(body, name);
  // An absent member means false, while one of another type, such as 1 or "true", is refused
  // rather than converted.
  if (value == nullptr) return false;
  if (!value->is_boolean()) return std::unexpected("`" + std::string(name) + "` must be true or false");
  return value->get<bool>();
}

}  // namespace

std::expected<RequestPolicy, std::string> read_request_policy(const Json& body, const HeaderList& headers,
                                                              const Schema& schema) {
  RequestPolicy policy;
  std::optional<MaxAge> limit;
  if (const Json* value = body.is_object() ? member(body, "max_age") : nullptr) {
    auto given = max_age_of_value(*value);
    if (!given) return std::unexpected("`max_age`: " + given.error());
    limit = *given;
  }
  if (body.is_object()) {
    auto refresh = boolean_member(body, "refresh");
    if (!refresh) return std::unexpected(refresh.error());
    auto no_store = boolean_member(body, "no_store");
    if (!no_store) return std::unexpected(no_store.error());
    policy.cache.refresh = *refresh;
    policy.cache.no_store = *no_store;
  }
  for (const std::string_view directive : cache_directives(headers)) {
    const auto equals = directive.find('=');
    // Without an equals sign the whole directive is the name, since substr(0, npos) takes
    // everything.
    const std::string_view name = trimmed(directive.substr(0, equals));
    if (is_header_named(name, "max-age")) {
      // HTTP's delta-seconds: digits only.
      const std::string_view digits = equals == std::string_view::npos ? "" : trimmed(directive.substr(equals + 1));
      // A bare "max-age" arrives here with no digits and is refused, as are "max-age=-1" and
      // "max-age=1.5".
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::unexpected("Cache-Control: \"" + std::string(directive) + "\" is not max-age=<seconds>");
      }
      auto given = parse_max_age(digits);
      if (!given) return std::unexpected("Cache-Control: max-age " + given.error());
      // Combined with the limit so far, so a header does not simply replace the body's max_age or
      // an earlier max-age. Directives with other names fall through the chain and are ignored.
      limit = smallest(limit, *given);
    } else if (is_header_named(name, "no-cache")) {
      policy.cache.refresh = true;
    } else if (is_header_named(name, "no-store")) {
      policy.cache.no_store = true;
    } else if (is_header_named(name, "only-if-cached")) {
      policy.only_if_cached = true;
    }
  }
  auto applying = request_max_age(schema, limit);
  if (!applying) return std::unexpected(applying.error());
  policy.cache.max_age = *applying;
  return policy;
}

ForgetAnswer forget_request(std::string_view body_bytes, Ledger& ledger, SharedTier* shared,
                            const std::string& default_model,
                            const std::function<std::expected<Schema, std::string>(const Json&)>& resolve) {
  const auto refused = [](std::string message) { return ForgetAnswer{400, Json{{"error", std::move(message)}}}; };
  // Bytes that are not UTF-8 are swapped for an empty text, which is no JSON, so they get the same
  // answer as malformed JSON.
  auto body = parse_json(is_valid_utf8(body_bytes) ? body_bytes : std::string_view());
  if (!body) return refused("invalid JSON body");
  if (!body->is_object()) return refused("`fingerprint`, or `schema` and `state`, is required");
  std::string fingerprint;
  if (const Json* given = member(*body, "fingerprint")) {
    if (!given->is_string() || !is_fingerprint(given->get_ref<const std::string&>())) {
      return refused("`fingerprint` must be 64 lower-case hexadecimal digits");
    }
    // Only "schema" conflicts with a fingerprint; a "state" or "model" beside it is not looked at.
    if (member(*body, "schema") != nullptr) return refused("`fingerprint` selects one decision on its own");
    fingerprint = given->get<std::string>();
  } else {
    const Json* schema_value = member(*body, "schema");
    if (schema_value == nullptr || member(*body, "state") == nullptr) {
      return refused("`fingerprint`, or `schema` and `state`, is required");
    }
    auto schema = resolve(*schema_value);
    if (!schema) return refused(schema.error());
    std::string model = string_member(*body, "model").value_or(default_model);
    if (model.find('\n') != std::string::npos) return refused("the model name may not contain a line feed");
    // The qualifier is needed because the local string hides the function of the same name.
    // "state" is known to be present here, so the subscript does not insert a null member.
    fingerprint = orvex::fingerprint(model, *schema, (*body)["state"]);
  }
  const std::vector<std::string> selected{fingerprint};
  Json answer = Json::object();
  if (shared != nullptr) {
    // The tier first, so that no miss meanwhile copies it back from there.
    if (auto deleted = delete_shared_decisions(shared->settings(), selected)) answer["shared"] = *deleted;
  }
  answer["forgot"] = ledger.forget(selected).size();
  return ForgetAnswer{200, std::move(answer)};
}

}  // namespace orvex
