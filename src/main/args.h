// The command line: positional words, options with values, and bare flags.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> options;  // a later value replaces an earlier one
  std::set<std::string, std::less<>> flags;

  // "--name=value", "--name value" (when the next word does not begin with
  // "--") or "--name" alone; every other word is positional. Nothing is rejected.
  static Args parse(const std::vector<std::string>& words);

  // The option's value; nothing when it was given only as a flag or not at all.
  std::optional<std::string> opt(std::string_view name) const;
  // True when the name was given at all, with or without a value.
  bool flag(std::string_view name) const;
};

}  // namespace orvex
