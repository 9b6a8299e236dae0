// Redaction and the canonical text of a state: what remains of a state once its
// volatile parts are removed, written in one fixed form.
#pragma once

#include <string>
#include <vector>

#include "schema/schema.h"
#include "util/json.h"

namespace orvex {

// The five lists of a schema document's "redaction" object. Non-string
// entries are ignored; a missing or malformed member is an empty list.
struct RedactionRules {
  std::vector<std::string> drop;
  std::vector<std::string> mask;
  std::vector<std::string> keep;
  std::vector<std::string> lowercase;
  std::vector<std::string> order_insensitive;  // the document's "orderInsensitive"
};

RedactionRules redaction_rules(const Schema& schema);

// The redaction walk over the whole state, then the keep filter. Never fails.
Json redact(const Json& state, const RedactionRules& rules);

// The canonical text of a value: no whitespace, members in UTF-16 code-unit
// order, integers exact, other numbers in the ECMAScript form, strings trimmed
// of Unicode white space. Also compares answers by content.
std::string canonical_json(const Json& value);

// canonical_json of redact(state, redaction_rules(schema)).
std::string canonical_state(const Schema& schema, const Json& state);

}  // namespace orvex
