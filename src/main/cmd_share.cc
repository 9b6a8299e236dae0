#include "main/commands.h"

namespace orvex {

int publish_local(const Context&) { fail("publish_local: not built yet"); }
int publish_cases(const Context&) { fail("publish_cases: not built yet"); }
int cmd_add(const Context&) { fail("cmd_add: not built yet"); }

}  // namespace orvex
