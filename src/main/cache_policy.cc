/*
 * Settles the freshness limit from the option and the schema, then joins it with the two bare
 * flags.
 */
#include "main/cache_policy.h"

#include "main/cli.h"

namespace orvex {

CachePolicy cache_policy_from_args(const Args& args, const Schema& schema) {
  std::optional<MaxAge> option;
  // flag() is also true for a bare --max-age, which therefore fails below instead of being
  // ignored.
  if (args.flag("max-age")) {
    const auto text = args.opt("max-age");
    if (!text) fail("--max-age needs a freshness limit (seconds, or a number with s, m, h or d)");
    auto limit = parse_max_age(*text);
    if (!limit) fail("--max-age: " + limit.error());
    option = *limit;
  }
  auto limit = request_max_age(schema, option);
  if (!limit) fail(limit.error());
  return CachePolicy{.max_age = *limit, .refresh = args.flag("refresh"), .no_store = args.flag("no-store")};
}

}  // namespace orvex
