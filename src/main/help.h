// The help text, printed by `help`, `-h` and after an unknown command.
#pragma once

#include <string>

namespace orvex {

std::string help_text();

}  // namespace orvex
