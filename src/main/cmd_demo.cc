#include "main/commands.h"

namespace orvex {

int cmd_demo(const Context&) { fail("cmd_demo: not built yet"); }

}  // namespace orvex
