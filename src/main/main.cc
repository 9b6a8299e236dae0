// Program entry: builds Args, computes the shared context and runs the command
// named by the first positional word.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "main/commands.h"
#include "main/help.h"

namespace orvex {
namespace {

int cmd_version(const Context&) {
  std::cout << "0.1.0\n";
  return 0;
}

int cmd_help(const Context&) {
  std::cout << help_text();
  return 0;
}

struct Command {
  std::string_view name;
  int (*run)(const Context&);
};

// Compared exactly and in this order; the first equal entry runs.
constexpr Command kCommands[] = {
    {"decide", cmd_decide},     {"recall", cmd_recall},     {"demo", cmd_demo},
    {"serve", cmd_serve},       {"publish", cmd_publish},   {"add", cmd_add},
    {"use", cmd_use},           {"replay", cmd_replay},     {"schemas", cmd_schemas},
    {"stats", cmd_stats},       {"market", cmd_market},     {"usage", cmd_usage},
    {"earnings", cmd_earnings}, {"wallet", cmd_wallet},     {"version", cmd_version},
    {"help", cmd_help},         {"-h", cmd_help},
};

int run(int argc, char** argv) {
  const Args args = Args::parse(std::vector<std::string>(argv + 1, argv + argc));
  const Context ctx{args, data_dir(), model_name(args), shared_config()};
  const std::string word = args.positional.empty() ? "help" : args.positional.front();
  for (const Command& command : kCommands) {
    if (command.name == word) return command.run(ctx);
  }
  std::cerr << "unknown command \"" << word << "\"\n\n" << help_text() << "\n";
  return 2;
}

}  // namespace

// The first of --cases, --remote and --price that is present picks the mode.
int cmd_publish(const Context& ctx) {
  if (ctx.args.flag("cases")) return publish_cases(ctx);
  if (ctx.args.flag("remote")) return publish_remote(ctx);
  if (ctx.args.flag("price")) return publish_price(ctx);
  if (ctx.args.flag("shared")) return publish_shared(ctx);
  return publish_local(ctx);
}

}  // namespace orvex

int main(int argc, char** argv) {
  const int code = orvex::run(argc, argv);
  std::cout.flush();
  return code;
}
