#include "main/commands.h"

namespace orvex {

int cmd_replay(const Context&) { fail("cmd_replay: not built yet"); }
int cmd_schemas(const Context&) { fail("cmd_schemas: not built yet"); }
int cmd_stats(const Context&) { fail("cmd_stats: not built yet"); }

}  // namespace orvex
