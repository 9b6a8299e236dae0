#include "canon/canon.h"

// Placeholder until the redaction walk and canonical writer land.
namespace orvex {

RedactionRules redaction_rules(const Schema&) { return {}; }
Json redact(const Json& state, const RedactionRules&) { return state; }
std::string canonical_json(const Json& value) { return compact(value); }
std::string canonical_state(const Schema& schema, const Json& state) {
  return canonical_json(redact(state, redaction_rules(schema)));
}

}  // namespace orvex
