// The cache policy a command runs with, from --max-age, --refresh and
// --no-store and the schema's own max_age.
#pragma once

#include "decide/policy.h"
#include "main/args.h"
#include "schema/schema.h"

namespace orvex {

// Ends the process through fail() on a --max-age or a schema max_age that is
// not a freshness limit, naming which.
CachePolicy cache_policy_from_args(const Args& args, const Schema& schema);

}  // namespace orvex
