// What the manual pages and the shell completions say about each command,
// option and environment variable. Command words come from the program's
// command table (src/main/commands.h) and defaults from the constants the
// program itself uses, so a renamed command or a changed default shows up
// here at the next build instead of in a stale page.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace orvex::reference {

// What a shell offers after an option or in a positional place.
enum class Completion {
  nothing,      // free text (a model name, a number, an address)
  schema,       // the schema ids the program lists in `orvex schemas`
  file,         // a file name
  file_or_url,  // a file name; URLs are typed by hand
  words,        // one of the words of the value's placeholder ("open|operator")
};

struct Option {
  std::string name;         // without the leading "--"
  std::string value;        // placeholder of its value; empty for a flag
  std::string description;  // one sentence for the manual page
  Completion completes = Completion::nothing;
};

// A fixed word or a placeholder that follows the command word.
struct Positional {
  std::string word;  // a literal word ("deposit") or a placeholder ("<micros>")
  bool literal = false;
  Completion completes = Completion::nothing;
};

struct Command {
  std::string name;  // the command word
  std::string summary;  // a few words, for a shell's list of commands
  std::vector<std::string> synopses;  // one usage line per mode, after the program name
  std::string description;            // what the command does, for the manual page
  std::vector<Option> options;
  std::vector<Positional> positionals;
};

struct Variable {
  std::string name;
  std::string meaning;
  std::string fallback;  // the value used when the variable is unset, as people read it
};

struct Program {
  std::string name;
  std::vector<Command> commands;   // in the order the program compares them
  std::vector<Variable> variables;
};

// orvex: one entry per word of the program's command table, in its order
// ("-h" folded into "help"); what differs between the table and this
// description when they disagree, so the build that writes the pages stops.
std::expected<Program, std::string> orvex_program();

// orvex-hub: its commands, options and variables.
Program hub_program();

}  // namespace orvex::reference
