/*
 * Turns two ledger write results into a plain return or a single failure message, in which lost
 * decisions take precedence over a lost schema.
 */
#include "main/kept_report.h"

#include "main/cli.h"

namespace orvex {

void fail_unless_kept(const Kept& schema, const Kept& decisions, std::size_t count, const std::string& schema_key) {
  if (decisions.written && schema.written) return;
  if (!decisions.written) {
    fail(std::to_string(decisions.lines_not_written) + " of " + std::to_string(count) + " decision(s) for " +
         schema_key + " not kept: " + decisions.what() + "; run the command again when it can be written");
  }
  // Reached only when the decisions were written but the schema was not.
  fail("schema " + schema_key + " not kept: " + schema.what() + "; run the command again when it can be written");
}

}  // namespace orvex
