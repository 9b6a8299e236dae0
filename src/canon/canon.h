// Redaction and the canonical text of a state: what remains of a state once its
// volatile parts are removed, written in one fixed form.
#pragma once

#include <string>
#include <string_view>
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

// One thing the redaction did, at a member's dotted path ("" for the state
// itself; an array element has the path of its array).
struct RedactionStep {
  enum class Action {
    volatile_name,  // left out: a built-in identifier or timestamp name
    dropped,        // left out by "drop"
    masked,         // its value became "<masked>"
    lowercased,     // its text was lower-cased
    sorted,         // an array sorted by "orderInsensitive"
    kept,           // a top-level member named by "keep"
    not_kept,       // a top-level member left out because "keep" does not name it
    email,          // e-mail addresses replaced by "<email>" in its text
    long_number,    // long numbers replaced by "<num>"
    phone,          // phone numbers replaced by "<phone>"
  };
  Action action = Action::dropped;
  std::string path;
  int count = 1;  // replacements, for the last three
};

// The word for an action, as people and programs see it ("volatile", "dropped", ...).
std::string_view redaction_action_name(RedactionStep::Action action);

// What redact gives, with every step it took in the order of the walk.
struct RedactionReport {
  Json redacted;
  std::vector<RedactionStep> steps;
};
RedactionReport redact_reporting(const Json& state, const RedactionRules& rules);

// The canonical text of a value: no whitespace, members in UTF-16 code-unit
// order, integers exact, other numbers in the ECMAScript form, strings trimmed
// of Unicode white space. Also compares answers by content.
std::string canonical_json(const Json& value);

// canonical_json of redact(state, redaction_rules(schema)).
std::string canonical_state(const Schema& schema, const Json& state);

}  // namespace orvex
