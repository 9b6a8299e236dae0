// Program entry: parses the arguments, resolves the configuration once and
// runs the command named by the first positional word (see main/commands.h).
#include <iostream>
#include <string>
#include <vector>

#include "main/commands.h"
#include "main/config.h"
#include "main/help.h"

namespace orvex {
namespace {

int run(int argc, char** argv) {
  const Args args = Args::parse(std::vector<std::string>(argv + 1, argv + argc));
  const Config config = resolve_config(args, process_environment());
  const Context ctx{args, config};
  const std::string word = args.positional.empty() ? "help" : args.positional.front();
  for (const Command& command : kCommands) {
    if (command.name == word) return command.run(ctx);
  }
  std::cerr << "unknown command \"" << word << "\"\n\n" << help_text() << "\n";
  return kExitFailure;
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  const int code = orvex::run(argc, argv);
  std::cout.flush();
  return code;
}
