// The orvex-hub command line: serve, the operator commands and help.
#pragma once

#include <string>
#include <vector>

namespace orvex::hub {

// Runs the command the arguments name and returns the exit code: 0 on
// success, 2 on any error (reported as "orvex-hub: " and a message).
int run_cli(const std::vector<std::string>& args);

// The text of `orvex-hub help`.
std::string help_text();

}  // namespace orvex::hub
