// Environment variables, read at the moment of use (never cached).
#pragma once

#include <optional>
#include <string>

namespace orvex {

// The variable's value; nothing when it is unset or its value is not valid UTF-8.
// A variable set to the empty text gives the empty text.
std::optional<std::string> env(const char* name);

// Sets (or replaces) a variable in this process's environment.
void set_env(const char* name, const std::string& value);

}  // namespace orvex
