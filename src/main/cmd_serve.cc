#include "main/commands.h"

namespace orvex {

int cmd_serve(const Context&) { fail("cmd_serve: not built yet"); }

}  // namespace orvex
