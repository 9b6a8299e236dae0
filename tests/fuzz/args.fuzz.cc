// Door: the argument vector, through the command-line parser.
// Input: the words, separated by NUL bytes (as the kernel hands them over).
// Properties:
// - parsing never throws and never rejects;
// - positional words are the words not beginning with "--" that no option
//   took as its value, in order; no word beginning with "--" is positional;
// - every option's value is the last value given for it, either "--name=value"
//   or "--name" followed by a word not beginning with "--";
// - every "--name" is seen by flag(name); opt(name) of a name given only as
//   a flag is nothing;
// - the parse of its own normal form (positional words, then "--name=value",
//   then bare "--name") is the same parse.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "main/args.h"

using namespace orvex;
using orvex::fuzz::require;

namespace {

bool same(const Args& a, const Args& b) {
  return a.positional == b.positional && a.options == b.options && a.flags == b.flags;
}

std::vector<std::string> normal_form(const Args& args) {
  std::vector<std::string> words = args.positional;
  for (const auto& [name, value] : args.options) words.push_back("--" + name + "=" + value);
  for (const auto& name : args.flags) words.push_back("--" + name);
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  if (size > 0) {
    for (std::string_view word : fuzz::split(fuzz::bytes_of(data, size), '\0')) words.emplace_back(word);
  }
  const Args args = Args::parse(words);

  // What the rules say, word by word.
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> last_value;
  std::vector<std::string> named;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with("--")) {
      positional.push_back(word);
      continue;
    }
    const std::string name = word.substr(2);
    if (const auto equals = name.find('='); equals != std::string::npos) {
      last_value[name.substr(0, equals)] = name.substr(equals + 1);
      named.push_back(name.substr(0, equals));
    } else if (i + 1 < words.size() && !words[i + 1].starts_with("--")) {
      last_value[name] = words[++i];
      named.push_back(name);
    } else {
      named.push_back(name);
      require(args.flags.contains(name), "a bare --name is a flag", name);
    }
  }
  require(args.positional == positional, "positional words are the words no option took, in order");
  for (const std::string& word : args.positional) require(!word.starts_with("--"), "no --word is positional", word);
  require(args.options.size() == last_value.size(), "one value per option name");
  for (const auto& [name, value] : last_value) {
    require(args.opt(name) == value, "an option holds its last value", name);
  }
  for (const std::string& name : named) require(args.flag(name), "every --name is seen by flag()", name);
  for (const std::string& name : args.flags) {
    if (!last_value.contains(name)) require(!args.opt(name).has_value(), "a bare flag has no value", name);
  }
  require(same(Args::parse(normal_form(args)), args), "the normal form parses to the same arguments");
  return 0;
}
