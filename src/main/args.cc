/*
 * Sorts the words in one left-to-right pass, in which an option may also consume the word after
 * it.
 */
#include "main/args.h"

namespace orvex {

Args Args::parse(const std::vector<std::string>& words) {
  Args args;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with("--")) {
      args.positional.push_back(word);
      continue;
    }
    const std::string name = word.substr(2);
    // Only the first "=" splits, so "--a=b=c" gives "a" the value "b=c".
    if (const auto equals = name.find('='); equals != std::string::npos) {
      args.options[name.substr(0, equals)] = name.substr(equals + 1);
    } else if (i + 1 < words.size() && !words[i + 1].starts_with("--")) {
      args.options[name] = words[++i];
    } else {
      args.flags.insert(name);
    }
  }
  return args;
}

std::optional<std::string> Args::opt(std::string_view name) const {
  const auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

// A bare name followed by a plain word is stored as an option: "--json out" puts "json" in
// options, so both sets are searched.
bool Args::flag(std::string_view name) const { return flags.contains(name) || options.contains(name); }

}  // namespace orvex
