// The command descriptions the manual pages and completions are generated
// from, checked against what the programs themselves say and read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "hub/cli.h"
#include "main/help.h"
#include "packaging/generator/reference.h"

namespace orvex::reference {
namespace {

const Command* find_command(const Program& program, const std::string& name) {
  for (const Command& command : program.commands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

bool has_option(const Command& command, const std::string& name) {
  return std::any_of(command.options.begin(), command.options.end(),
                     [&](const Option& option) { return option.name == name; });
}

// The option names ("--name") a text mentions.
std::vector<std::string> options_in(const std::string& text) {
  static const std::regex option("--([a-z][a-z-]*)");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// Each usage line of a help text ("  <program> <command> ..."): its command
// words must be described, and the options it shows must belong to them.
void expect_usage_lines_described(const Program& program, const std::string& help) {
  std::istringstream lines(help);
  std::string line;
  int usage_lines = 0;
  const std::string prefix = "  " + program.name + " ";
  while (std::getline(lines, line)) {
    if (!line.starts_with(prefix)) continue;
    ++usage_lines;
    std::istringstream split(line.substr(prefix.size()));
    std::vector<std::string> words{std::istream_iterator<std::string>(split), std::istream_iterator<std::string>()};
    // "market | usage | earnings | wallet [deposit <micros>]" names several commands.
    std::vector<const Command*> commands;
    for (std::size_t i = 0; i < words.size(); i += 2) {
      if (words[i].starts_with("-") && !commands.empty()) break;  // "help | --help"
      const Command* command = find_command(program, words[i]);
      ASSERT_NE(command, nullptr) << program.name << " help shows the command \"" << words[i] << "\": " << line;
      commands.push_back(command);
      if (i + 1 >= words.size() || words[i + 1] != "|") break;
    }
    ASSERT_FALSE(commands.empty()) << line;
    for (const std::string& name : options_in(line)) {
      if (name == "help") continue;
      EXPECT_TRUE(has_option(*commands.back(), name))
          << program.name << " " << commands.back()->name << " shows --" << name << " in its help but not in its description";
    }
  }
  EXPECT_GT(usage_lines, 3) << program.name << ": no usage lines found in the help text";
}

TEST(Reference, describes_every_command_of_the_command_table_in_its_order) {
  const auto program = orvex_program();
  ASSERT_TRUE(program) << program.error();
  std::vector<std::string> names;
  for (const Command& command : program->commands) names.push_back(command.name);
  EXPECT_EQ(names, (std::vector<std::string>{"decide", "recall", "demo", "serve", "publish", "add", "use", "replay",
                                             "schemas", "stats", "forget", "explain", "market", "usage", "earnings",
                                             "wallet", "version", "help"}));
}

TEST(Reference, every_option_the_help_texts_show_is_described) {
  const auto program = orvex_program();
  ASSERT_TRUE(program) << program.error();
  expect_usage_lines_described(*program, help_text());
  const Program hub = hub_program();
  expect_usage_lines_described(hub, hub::help_text());
  // The hub's help also lists each serve option on a line of its own (its
  // closing lines show orvex commands for the clients).
  const std::string hub_help = hub::help_text();
  for (const std::string& name : options_in(hub_help.substr(0, hub_help.find("\nclients:")))) {
    if (name == "help") continue;
    const bool described = std::any_of(hub.commands.begin(), hub.commands.end(),
                                       [&](const Command& command) { return has_option(command, name); });
    EXPECT_TRUE(described) << "orvex-hub help shows --" << name;
  }
}

std::string source_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The other way round: a described option that no command reads any more
// would stay in the manual page and the completions.
TEST(Reference, every_described_option_is_read_by_the_program) {
  const auto program = orvex_program();
  ASSERT_TRUE(program) << program.error();
  std::string commands;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(ORVEX_SOURCE_DIR) / "src/main")) {
    commands += source_text(entry.path());
  }
  for (const Command& command : program->commands) {
    for (const Option& option : command.options) {
      const bool read = commands.find("opt(\"" + option.name + "\")") != std::string::npos ||
                        commands.find("flag(\"" + option.name + "\")") != std::string::npos;
      EXPECT_TRUE(read) << "orvex " << command.name << " --" << option.name << " is described but never read";
    }
  }
  // orvex-hub takes exactly the options it lists as taking a value.
  const std::string hub = source_text(std::filesystem::path(ORVEX_SOURCE_DIR) / "src/hub/cli.cc");
  for (const Command& command : hub_program().commands) {
    for (const Option& option : command.options) {
      EXPECT_NE(hub.find("\"" + option.name + "\""), std::string::npos)
          << "orvex-hub " << command.name << " --" << option.name << " is described but never read";
    }
  }
}

// The words a completion offers for an option's value ("open|operator") are
// the ones the program compares the value with.
TEST(Reference, completed_value_words_are_the_ones_the_program_reads) {
  const std::string hub = source_text(std::filesystem::path(ORVEX_SOURCE_DIR) / "src/hub/cli.cc");
  int offered = 0;
  for (const Command& command : hub_program().commands) {
    for (const Option& option : command.options) {
      if (option.completes != Completion::words) continue;
      std::istringstream words(std::regex_replace(option.value, std::regex("\\|"), " "));
      for (std::string word; words >> word; ++offered) {
        EXPECT_NE(hub.find("\"" + word + "\""), std::string::npos)
            << "orvex-hub " << command.name << " --" << option.name << " offers " << word << ", which it never reads";
      }
    }
  }
  EXPECT_EQ(offered, 4) << "--mint and --deposits each offer open and operator";
}

// Every variable the programs read by name is in a manual page: a new
// variable without a line in the description fails here.
TEST(Reference, every_variable_the_programs_read_is_described) {
  const auto program = orvex_program();
  ASSERT_TRUE(program) << program.error();
  std::set<std::string> described;
  for (const Variable& variable : program->variables) described.insert(variable.name);
  for (const Variable& variable : hub_program().variables) described.insert(variable.name);

  static const std::regex read_by_name("\"(ORVEX_[A-Z_]+)\"");
  std::set<std::string> read;
  const std::filesystem::path sources = std::filesystem::path(ORVEX_SOURCE_DIR) / "src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
    if (entry.path().extension() != ".cc" && entry.path().extension() != ".h") continue;
    const std::string text = source_text(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), read_by_name); it != std::sregex_iterator(); ++it) {
      read.insert((*it)[1]);
    }
  }
  EXPECT_GT(read.size(), 10u);
  for (const std::string& name : read) EXPECT_TRUE(described.contains(name)) << name << " is read but not described";
}

}  // namespace
}  // namespace orvex::reference
