// version: the program's version.
#include <iostream>

#include "main/commands.h"

namespace orvex {

int cmd_version(const Context&) {
  std::cout << "0.1.0\n";
  return kExitSuccess;
}

}  // namespace orvex
