// explain: what went into a state's fingerprint and why — the model, the
// schema key, whether a salt applies, every step of the redaction, the
// canonical state, the fingerprint and where the decision is held — and, with
// --against, where a second state first parts from it. It writes nothing: no
// hit, no miss, no line.
#include <iostream>
#include <optional>
#include <string>

#include "canon/canon.h"
#include "canon/difference.h"
#include "canon/fingerprint.h"
#include "main/commands.h"
#include "store/ledger.h"

namespace orvex {
namespace {

// What one state comes to under the schema and the model.
struct Explained {
  // Holds both the redacted state, which the comparison with --against reads, and the steps that
  // led to it.
  RedactionReport report;
  std::string canonical;
  std::string fingerprint;
};

// Runs redaction, canonical text and fingerprint in that order, each step fed by the one before.
// Both states go through here with the same schema and model, so their results can be compared
// directly.
Explained explain_state(const Schema& schema, const Json& state, std::string_view model) {
  Explained explained;
  explained.report = redact_reporting(state, redaction_rules(schema));
  // The very text the fingerprint is computed from.
  explained.canonical = canonical_json(explained.report.redacted);
  explained.fingerprint = fingerprint_of_canonical(model, schema, explained.canonical);
  return explained;
}

// Reduces the salt to yes or no, so that neither output form prints its value.
bool has_salt(const Schema& schema) { return !salt_of(schema).empty(); }

// The actions whose count is shown. For other actions the JSON entry has no "count" key and the
// text line no number in brackets.
bool counts_replacements(RedactionStep::Action action) {
  return action == RedactionStep::Action::email || action == RedactionStep::Action::long_number ||
         action == RedactionStep::Action::phone;
}

Json steps_json(const std::vector<RedactionStep>& steps) {
  Json list = Json::array();
  for (const RedactionStep& step : steps) {
    Json entry = {{"action", std::string(redaction_action_name(step.action))}, {"path", step.path}};
    if (counts_replacements(step.action)) entry["count"] = step.count;
    list.push_back(std::move(entry));
  }
  return list;
}

// An empty path means the state as a whole; the JSON output keeps it empty.
std::string shown_path(const std::string& path) { return path.empty() ? "(the state)" : path; }

// The label column, twelve characters wide.
std::string label(std::string_view text) {
  std::string padded(text);
  // "model" has five characters and gets seven blanks. A longer text is never cut, and one of
  // twelve or more gets no blank after it.
  if (padded.size() < 12) padded.append(12 - padded.size(), ' ');
  return padded;
}

void print_steps(const std::vector<RedactionStep>& steps) {
  // With no steps the loop below prints nothing, so this line tells the reader that redaction left
  // the state alone.
  if (steps.empty()) std::cout << label("redaction") << "nothing dropped, masked or replaced\n";
  for (const RedactionStep& step : steps) {
    std::cout << label(redaction_action_name(step.action)) << shown_path(step.path);
    if (counts_replacements(step.action)) std::cout << " (" << step.count << ")";
    std::cout << '\n';
  }
}

// Where the decision is held, looked at without counting anything.
std::string held_where(Ledger& ledger, SharedTier* shared, const Schema& schema, const std::string& fingerprint) {
  // The ledger is asked first, so the shared tier is fetched from only when the ledger lacks the
  // fingerprint. A null tier is passed over.
  if (ledger.lookup(fingerprint)) return "ledger";
  if (shared != nullptr && shared->fetch(schema.document, fingerprint)) return "shared tier";
  return "nowhere";
}

std::string side_text(const std::optional<std::string>& text) { return text ? *text : "(absent)"; }

}  // namespace

int cmd_explain(const Context& ctx) {
  const std::string& model = configured_model(ctx);
  const Schema schema = schema_from_args(ctx.args, ctx.config.data_dir);
  const Json state = read_state(ctx.args.opt("state"));
  std::optional<Json> against;
  // flag() is true even without a value, so a bare --against ends in the error below instead of
  // running without a comparison.
  if (ctx.args.flag("against")) {
    const auto path = ctx.args.opt("against");
    if (!path) fail("--against <file> required");
    // Standard input can be read only once; the second read would find it already used up. When
    // --state is absent the comparison is simply false.
    if (*path == "-" && ctx.args.opt("state") == "-") fail("--state and --against cannot both read standard input");
    against = read_state(path);
  }

  const Explained first = explain_state(schema, state, model);
  Ledger ledger = Ledger::open(ctx.config.data_dir);
  const auto shared = open_shared_tier(ctx.config, SharedReconnect::never);
  const std::string held = held_where(ledger, shared.get(), schema, first.fingerprint);
  std::optional<Explained> second;
  std::optional<StateDifference> difference;
  if (against) {
    second = explain_state(schema, *against, model);
    // Compares the redacted states, not the raw ones, so a field that redaction drops from both
    // cannot be reported as the difference.
    difference = first_difference(first.report.redacted, second->report.redacted);
  }

  if (ctx.args.flag("json")) {
    Json out = {{"model", model},
                {"schema", schema_key(schema)},
                {"salt", has_salt(schema)},
                {"steps", steps_json(first.report.steps)},
                {"canonical", first.canonical},
                {"fingerprint", first.fingerprint},
                {"held", held}};
    // "against" and "same" appear only when a second state was given, and "difference" only when
    // one was found, so readers of the JSON must treat all three as optional.
    if (second) {
      out["against"] = {{"steps", steps_json(second->report.steps)},
                        {"canonical", second->canonical},
                        {"fingerprint", second->fingerprint}};
      out["same"] = second->fingerprint == first.fingerprint;
      if (difference) {
        // A side with no text becomes JSON null here, where the plain output prints "(absent)".
        Json where = {{"path", difference->path}};
        where["first"] = difference->first ? Json(*difference->first) : Json();
        where["second"] = difference->second ? Json(*difference->second) : Json();
        out["difference"] = std::move(where);
      }
    }
    std::cout << compact(out) << '\n';
    return kExitSuccess;
  }

  std::cout << label("model") << model << '\n'
            << label("schema") << schema_key(schema) << '\n'
            << label("salt") << (has_salt(schema) ? "applies (its value is not shown)" : "none") << '\n';
  print_steps(first.report.steps);
  std::cout << label("canonical") << first.canonical << '\n'
            << label("fingerprint") << first.fingerprint << '\n'
            << label("held") << held << '\n';
  if (second) {
    std::cout << label("against") << second->fingerprint << '\n';
    // The fingerprints decide whether the decision is the same; the difference only says where the
    // states part. Should the fingerprints differ with no difference found, nothing follows the
    // "against" line.
    if (second->fingerprint == first.fingerprint) {
      std::cout << "same decision\n";
    } else if (difference) {
      std::cout << "first difference at " << shown_path(difference->path) << ": " << side_text(difference->first)
                << " \u2192 " << side_text(difference->second) << '\n';
    }
  }
  // Differing states still count as success, so a script has to read "same" from the JSON and not
  // the exit code.
  return kExitSuccess;
}

}  // namespace orvex
