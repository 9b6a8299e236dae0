// Who may use the server: the bearer-token check of every request.
// Private to the serve module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // name, value as received

// Whether a header's name is `wanted`, in any letter case.
bool is_header_named(std::string_view name, std::string_view wanted);

// The value of the first header named `wanted` (any letter case), if any.
std::optional<std::string> header_value(const HeaderList& headers, std::string_view wanted);

// The credential carried by an Authorization value: every leading "Bearer "
// (case-sensitive) removed, then white space trimmed at both ends.
std::string_view bearer_credential(std::string_view header_value);

// Equality whose running time does not depend on where the texts differ or
// on their lengths, so the token cannot be guessed byte by byte.
bool same_secret(std::string_view given, std::string_view secret);

// True when no token is set, when the path is exactly "/health", or when some
// header named Authorization (any letter case) carries the token.
bool is_authorised(std::string_view path, const HeaderList& headers, const std::optional<std::string>& token);

// True when no token is set, or when some header named `header_name` (any
// letter case) holds the token, white space around it aside. For routes
// where Authorization belongs to someone else.
bool carries_token(std::string_view header_name, const HeaderList& headers, const std::optional<std::string>& token);

}  // namespace orvex
