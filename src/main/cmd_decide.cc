#include "main/commands.h"

namespace orvex {

int cmd_decide(const Context&) { fail("cmd_decide: not built yet"); }
int cmd_recall(const Context&) { fail("cmd_recall: not built yet"); }

}  // namespace orvex
