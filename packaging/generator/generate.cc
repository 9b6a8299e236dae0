// Writes the manual pages and the shell completions from the command
// descriptions (reference.h), at build time:
//   orvex-docs <version> <packaging dir> <output dir>
// The manual pages' prose lives in packaging/*.1.in; the lines "@NAME@" in
// them are replaced by the parts generated here.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "main/cli.h"
#include "packaging/generator/reference.h"

namespace orvex::reference {
namespace {

// Text for a roff line: backslashes written out, option dashes as minus
// signs (so they can be searched for and copied), and no line starting with
// a control character.
std::string roff(const std::string& text) {
  // The text is copied in a single pass into a new string, so the backslashes added here are never
  // escaped a second time.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      // A bare backslash starts a roff escape sequence and would swallow the characters after it.
      out += "\\e";
    } else if (c == '-' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
      // For "--max-age" the first dash opens the text and the second follows a dash, so both are
      // rewritten; the third follows the letter x and stays a plain hyphen, giving "\-\-max-age".
      out += "\\-";
    } else {
      out += c;
    }
  }
  // Only the beginning of the text is looked at, so a text passed here has to be a single line.
  // The inserted "\&" prints nothing, but it keeps a leading dot or quote from being read as a
  // request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Gives "--schema <id[@v]>" for an option with a value and "--json" for one without. The result is
// plain text, which man_commands still passes through roff().
std::string option_usage(const Option& option) {
  return "--" + option.name + (option.value.empty() ? "" : " <" + option.value + ">");
}

// Each synopsis gets its own .SY/.YS pair, so the five forms of publish become five blocks. The
// synopsis already starts with the command word, hence only the program's name is added.
std::string man_synopsis(const Program& program) {
  std::string out;
  for (const Command& command : program.commands) {
    for (const std::string& synopsis : command.synopses) {
      out += ".SY " + program.name + "\n" + roff(synopsis) + "\n.YS\n";
    }
  }
  return out;
}

std::string man_commands(const Program& program) {
  std::string out;
  for (const Command& command : program.commands) {
    out += ".TP\n";
    for (std::size_t i = 0; i < command.synopses.size(); ++i) {
      // .TQ adds one more heading to the paragraph that .TP opened, so all forms of a command
      // share the one description below them.
      if (i > 0) out += ".TQ\n";
      out += ".B " + roff(program.name + " " + command.synopses[i]) + "\n";
    }
    out += roff(command.description) + "\n";
    // Leaving here keeps .RS and .RE paired: they are written together or not at all, and a
    // command without options gets no empty indented block.
    if (command.options.empty()) continue;
    out += ".RS\n";
    for (const Option& option : command.options) {
      out += ".TP\n.B " + roff(option_usage(option)) + "\n" + roff(option.description) + "\n";
    }
    out += ".RE\n";
  }
  return out;
}

// The sentence around the default supplies the final period, so a fallback must not end with one:
// "none" prints as "Default: none."
std::string man_environment(const Program& program) {
  std::string out;
  for (const Variable& variable : program.variables) {
    out += ".TP\n.B " + variable.name + "\n" + roff(variable.meaning) + "\nDefault: " + roff(variable.fallback) + ".\n";
  }
  return out;
}

// The numbers come from the program's own exit constants, so the page follows them. The sentences
// are written without roff(), so they must stay free of backslashes and of lines that start with a
// dot or a quote.
std::string man_exit_status() {
  return ".TP\n.B " + std::to_string(kExitSuccess) +
         "\nThe command did its work (also a recall hit, and replay without mismatches).\n"
         ".TP\n.B " + std::to_string(kExitFailure) +
         "\nAn error (the message follows \"orvex: \" on standard error), an unknown command, replay mismatches, or "
         "a payment requirement in use.\n"
         ".TP\n.B " + std::to_string(kExitMiss) + "\nA miss where the command promises one: recall and use.\n";
}

// What a shell offers for a value or a positional word, as the completion
// scripts name it.
std::string kind(Completion completion) {
  switch (completion) {
    case Completion::schema: return "schema";
    case Completion::file: return "file";
    // A URL cannot be completed, so the file names are what is left to offer.
    case Completion::file_or_url: return "file";
    case Completion::words:
    // Both end as "text". bash_value handles an option's words before it calls this, and
    // bash_tables does the same for literal positionals.
    case Completion::nothing: break;
  }
  return "text";
}

// The words a placeholder such as "open|operator" offers, space-separated.
std::string placeholder_words(const std::string& placeholder) {
  std::string words = placeholder;
  std::replace(words.begin(), words.end(), '|', ' ');
  return words;
}

// What bash offers for an option's value: a kind its completion function knows.
std::string bash_value(const Option& option) {
  // This test comes first because an option without a value is a flag whatever its completion kind
  // says.
  if (option.value.empty()) return "flag";
  // The quotes belong to the generated shell code: in REPLY='word open operator' they keep the
  // spaces inside one assignment.
  if (option.completes == Completion::words) return "'word " + placeholder_words(option.value) + "'";
  return kind(option.completes);
}

// Joins the words with single spaces and none in front; an empty list gives an empty string.
std::string words_of(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// One walk over the programs fills four shell functions side by side, each a case statement that
// leaves its answer in REPLY. The keys grow from the program to program:command to
// program:command:option or position, as in "orvex:decide:--schema) REPLY=schema".
std::string bash_tables(const std::vector<Program>& programs) {
  std::string commands = "_orvex_table_commands() {\n    case $1 in\n";
  std::string options = "_orvex_table_options() {\n    case $1:$2 in\n";
  std::string values = "_orvex_table_value() {\n    case $1:$2:$3 in\n";
  std::string positionals = "_orvex_table_positional() {\n    case $1:$2:$3 in\n";
  for (const Program& program : programs) {
    std::vector<std::string> names;
    for (const Command& command : program.commands) {
      names.push_back(command.name);
      std::vector<std::string> option_words;
      for (const Option& option : command.options) {
        option_words.push_back("--" + option.name);
        const std::string value = bash_value(option);
        values += "        " + program.name + ":" + command.name + ":--" + option.name + ") REPLY=" + value + " ;;\n";
      }
      if (!option_words.empty()) {
        options += "        " + program.name + ":" + command.name + ") REPLY='" + words_of(option_words) + "' ;;\n";
      }
      // Positions count from 1 in the script: wallet gives "orvex:wallet:1) REPLY='word deposit'"
      // and "orvex:wallet:2) REPLY=text".
      for (std::size_t i = 0; i < command.positionals.size(); ++i) {
        const Positional& positional = command.positionals[i];
        const std::string value = positional.literal ? "'word " + positional.word + "'" : kind(positional.completes);
        positionals += "        " + program.name + ":" + command.name + ":" + std::to_string(i + 1) +
                       ") REPLY=" + value + " ;;\n";
      }
    }
    commands += "        " + program.name + ") REPLY='" + words_of(names) + "' ;;\n";
  }
  // The catch-all arms are added after the walk because the shell takes the first arm that
  // matches. Their answers differ: "unknown" sets an option the command does not have apart from a
  // "flag", while an undescribed positional counts as free "text".
  commands += "        *) REPLY='' ;;\n    esac\n}\n";
  options += "        *) REPLY='' ;;\n    esac\n}\n";
  values += "        *) REPLY=unknown ;;\n    esac\n}\n";
  positionals += "        *) REPLY=text ;;\n    esac\n}\n";
  return commands + options + values + positionals;
}

// Text inside an _arguments description: its brackets and colons escaped,
// and safe inside the single quotes around each _arguments entry.
std::string zsh_description(const std::string& text) {
  // Only the first sentence is kept, up to the first ". "; without one, find() gives npos and the
  // whole text stays. A description's first sentence must therefore make sense alone.
  std::string first = text.substr(0, text.find(". "));
  if (first.ends_with('.')) first.pop_back();
  std::string out;
  for (const char c : first) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: "account's" becomes "account'\''s".
    if (c == '\'') {
      out += "'\\''";
      continue;
    }
    out += c;
  }
  return out;
}

std::string zsh_action(Completion completion) {
  switch (completion) {
    case Completion::schema: return "_orvex_schema_ids";
    case Completion::file:
    case Completion::file_or_url: return "_files";
    case Completion::words:
    case Completion::nothing: break;
  }
  // A single space as the action makes _arguments show the message and offer no matches.
  return " ";
}

std::string zsh_value_action(const Option& option) {
  // Words are handled before zsh_action, which would offer nothing for them: "open|operator"
  // becomes "(open operator)".
  if (option.completes == Completion::words) return "(" + placeholder_words(option.value) + ")";
  return zsh_action(option.completes);
}

std::string zsh_tables(const std::vector<Program>& programs) {
  std::string out;
  for (const Program& program : programs) {
    std::string function = program.name;
    // The dash becomes an underscore in the function names, so orvex-hub gets _orvex_hub_commands
    // and _orvex_hub_command_arguments.
    for (char& c : function) c = c == '-' ? '_' : c;
    out += "_" + function + "_commands() {\n    local -a commands\n    commands=(\n";
    for (const Command& command : program.commands) {
      out += "        '" + command.name + ":" + zsh_description(command.summary) + "'\n";
    }
    out += "    )\n    _describe -t commands command commands\n}\n\n";
    out += "_" + function + "_command_arguments() {\n    case $1 in\n";
    for (const Command& command : program.commands) {
      out += "        " + command.name + ")\n            _arguments -S";
      for (const Option& option : command.options) {
        // The line continuation goes before each entry, so the last entry has none after it and a
        // command without entries is just "_arguments -S". The "=" lets the value follow in the
        // same word or in the next one.
        out += " \\\n                '--" + option.name + (option.value.empty() ? "" : "=") + "[" +
               zsh_description(option.description) + "]";
        if (!option.value.empty()) out += ":" + zsh_description(option.value) + ":" + zsh_value_action(option);
        out += "'";
      }
      for (std::size_t i = 0; i < command.positionals.size(); ++i) {
        const Positional& positional = command.positionals[i];
        const std::string action = positional.literal ? "(" + positional.word + ")" : zsh_action(positional.completes);
        // The wallet command gives '1:deposit:(deposit)' and then '2:<micros>: ', whose action is
        // the single space.
        out += " \\\n                '" + std::to_string(i + 1) + ":" + zsh_description(positional.word) + ":" + action + "'";
      }
      out += "\n            ;;\n";
    }
    out += "    esac\n}\n\n";
  }
  return out;
}

// Keeps a file that cannot be opened (nullopt) apart from an empty one, which gives an empty
// string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The template with each line that is exactly "@NAME@" replaced by its part,
// and "@VERSION@" replaced wherever it stands.
std::expected<std::string, std::string> fill(const std::string& path, const std::map<std::string, std::string>& parts,
                                             const std::string& version) {
  const auto text = read_file(path);
  if (!text) return std::unexpected("cannot read " + path);
  std::istringstream lines(*text);
  std::string out;
  std::string line;
  while (std::getline(lines, line)) {
    // The whole line is the key, so it has to match to the character. No newline is added, since
    // the parts bring their own.
    if (const auto part = parts.find(line); part != parts.end()) {
      out += part->second;
      continue;
    }
    // Runs after the lookup, so a name without a part stops the run with an error instead of being
    // printed as it stands.
    if (line.size() > 2 && line.front() == '@' && line.back() == '@') {
      return std::unexpected(path + ": no part " + line);
    }
    for (std::size_t at; (at = line.find("@VERSION@")) != std::string::npos;) line.replace(at, 9, version);
    // getline drops the newline, so it is put back; a last line without one gains it.
    out += line + "\n";
  }
  return out;
}

bool write_if_changed(const std::string& path, const std::string& text) {
  // An unchanged file is not opened for writing and keeps its modification time. A missing file
  // compares unequal even to an empty text, so it gets written.
  if (read_file(path) == text) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Buffered output may fail only when it is flushed, so the result is taken after that. A failed
  // open also ends here as false.
  return static_cast<bool>(out.flush());
}

int generate(const std::string& version, const std::string& source_dir, const std::string& output_dir) {
  // A mismatch between the descriptions and the command table ends the run before a single file is
  // written.
  const auto orvex = orvex_program();
  if (!orvex) {
    std::cerr << "orvex-docs: " << orvex.error() << "\n";
    return 1;
  }
  const Program hub = hub_program();
  const std::vector<Program> programs{*orvex, hub};
  const std::vector<std::tuple<std::string, std::string, std::map<std::string, std::string>>> outputs{
      {"orvex.1.in", "orvex.1",
       {{"@SYNOPSIS@", man_synopsis(*orvex)},
        {"@COMMANDS@", man_commands(*orvex)},
        {"@ENVIRONMENT@", man_environment(*orvex)},
        {"@EXIT STATUS@", man_exit_status()}}},
      {"orvex-hub.1.in", "orvex-hub.1",
       {{"@SYNOPSIS@", man_synopsis(hub)}, {"@COMMANDS@", man_commands(hub)}, {"@ENVIRONMENT@", man_environment(hub)}}},
      {"orvex.bash.in", "orvex.bash", {{"@TABLES@", bash_tables(programs)}}},
      {"orvex.zsh.in", "_orvex", {{"@TABLES@", zsh_tables(programs)}}},
  };
  // The outputs are made one after another, and the first failure returns at once, leaving the
  // earlier ones in place.
  for (const auto& [input, output, parts] : outputs) {
    const auto text = fill(source_dir + "/" + input, parts, version);
    if (!text) {
      std::cerr << "orvex-docs: " << text.error() << "\n";
      return 1;
    }
    if (!write_if_changed(output_dir + "/" + output, *text)) {
      std::cerr << "orvex-docs: cannot write " << output_dir << "/" << output << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace orvex::reference

int main(int argc, char** argv) {
  // argv[0] is the program itself, so three arguments make four.
  if (argc != 4) {
    std::cerr << "usage: orvex-docs <version> <packaging dir> <output dir>\n";
    return 1;
  }
  return orvex::reference::generate(argv[1], argv[2], argv[3]);
}
