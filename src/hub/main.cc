// orvex-hub entry: the self-hostable catalogue service and its operator commands.
#include <string>
#include <vector>

#include "hub/cli.h"

int main(int argc, char** argv) { return orvex::hub::run_cli(std::vector<std::string>(argv + 1, argv + argc)); }
