// Reading and writing JSON: the one place every module goes through.
//
// Objects are nlohmann::json objects, kept in a std::map, so they are always
// written with their keys in ascending byte order. Integers that fit 64 bits
// stay exact (signed or unsigned); numbers with a fraction or an exponent, and
// integers too large for 64 bits, are doubles.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex {

using Json = nlohmann::json;

// Nesting deeper than this is refused by parse_json, so that every recursive
// walk over a parsed value has a bounded depth.
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON document (surrounding whitespace allowed; the library also
// skips a UTF-8 byte order mark at the very start). Any other byte after the
// document, a NUL included, makes the text something other than JSON. On
// failure the error is the reader's one-line description of the problem.
std::expected<Json, std::string> parse_json(std::string_view text);

// True when the text is one JSON document that parse_json refuses only for
// nesting deeper than kMaxJsonDepth, so a caller can tell such a document
// from text that is not JSON at all. Checks the text without building a value.
bool is_json_nested_too_deep(std::string_view text);

// Compact form: no whitespace between tokens. Non-finite doubles as null;
// doubles in the shortest form that reads back to the same value.
std::string compact(const Json& value);

// Pretty form for files people read: two-space indentation, one member or
// element per line, `"key": value`, empty containers as {} and []. No final
// line feed.
std::string pretty(const Json& value);

// What files meant for people hold: the pretty form and a final line feed.
std::string pretty_file_text(const Json& value);

// The member `key` of `object` when `object` is an object holding it, else null.
// Never throws; for reading loosely-shaped replies and documents.
const Json* member(const Json& object, std::string_view key);

// Typed member access with a default: the member when it exists and has the
// wanted type, else the fallback.
std::string string_or(const Json& object, std::string_view key, std::string_view fallback);
std::optional<std::string> string_member(const Json& object, std::string_view key);
std::optional<std::int64_t> int64_member(const Json& object, std::string_view key);
std::optional<double> number_member(const Json& object, std::string_view key);

// The value as a signed 64-bit integer when it is an integer that fits.
std::optional<std::int64_t> as_int64(const Json& value);

}  // namespace orvex
