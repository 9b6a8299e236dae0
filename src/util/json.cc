#include "util/json.h"

namespace orvex {
namespace {

// What the JSON library would let through but JSON forbids, found before
// parsing:
// - nesting deeper than kMaxJsonDepth: nlohmann's parser is iterative but its
//   writer and our walks are not;
// - a NUL byte anywhere: the library takes it as the end of the input, so
//   `{"a":1}` NUL `garbage` would read as `{"a":1}`. Inside a string a raw
//   NUL is a control character JSON does not allow either, so any NUL makes
//   the text something other than JSON.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<std::string> forbidden_before_parsing(std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return "syntax error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON text";
  }
  if (!nesting_within_limit(text)) return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  return std::nullopt;
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) {
  if (auto fault = forbidden_before_parsing(text)) return std::unexpected(std::move(*fault));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string message = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep the description.
    if (const auto pos = message.find("] "); message.starts_with("[json.exception.") && pos != std::string::npos) {
      message.erase(0, pos + 2);
    }
    return std::unexpected(message);
  }
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_or(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> as_int64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::int64_t> int64_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value ? as_int64(*value) : std::nullopt;
}

std::optional<double> number_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value && value->is_number()) return value->get<double>();
  return std::nullopt;
}

std::string pretty_file_text(const Json& value) { return pretty(value) + "\n"; }

bool is_json_nested_too_deep(std::string_view text) {
  // The library's validating pass builds no value, so depth costs it nothing.
  return text.find('\0') == std::string_view::npos && !nesting_within_limit(text) &&
         Json::accept(text.begin(), text.end());
}

}  // namespace orvex
