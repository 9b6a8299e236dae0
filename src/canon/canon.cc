/*
 * Turns a state into one canonical text, so that states differing only in ways the schema calls
 * irrelevant come out the same. canonical_state reads the schema's redaction rules, a walk
 * rebuilds the state without volatile, dropped and masked content, the keep filter trims the top
 * level, and the serialiser writes the result with fixed key order, escapes and number forms.
 * Fingerprints are taken from this text, so a change to any step changes the keys under which
 * stored decisions are found. The reporting variant runs the same walk and also lists each step
 * taken.
 */
#include "canon/canon.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "canon/number_text.h"
#include "canon/patterns.h"
#include "canon/unicode_text.h"

namespace orvex {
namespace {

using canon_detail::has_supplementary;
using canon_detail::utf16_less;

// Lenient on purpose of input shape: a missing list, a list that is not an array and entries that
// are not strings all count as no rule.
std::vector<std::string> string_list(const Json* redaction, std::string_view name) {
  std::vector<std::string> list;
  const Json* entries = redaction ? member(*redaction, name) : nullptr;
  if (entries == nullptr || !entries->is_array()) return list;
  for (const Json& entry : *entries) {
    if (entry.is_string()) list.push_back(entry.get<std::string>());
  }
  return list;
}

// One rule list split by kind: entries with a "." match a member's whole dotted
// path, entries without one match its name at any depth.
struct PatternList {
  // Views into the strings of the rules, not copies, so the rules must outlive the walk built from
  // them.
  std::vector<std::string_view> names;
  std::vector<std::string_view> paths;

  explicit PatternList(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      (entry.find('.') == std::string::npos ? names : paths).push_back(entry);
    }
  }

  // Whole, case-sensitive comparison without wildcards. The entry "name" matches both "name" and
  // "owner.name", while "user.name" matches only that path.
  bool matches(std::string_view name, std::string_view dotted_path) const {
    return std::find(names.begin(), names.end(), name) != names.end() ||
           std::find(paths.begin(), paths.end(), dotted_path) != paths.end();
  }
};

// The state of one redaction walk: the rules, and the member path of the value
// being visited, kept both as its dotted text and as its depth and last name.
class RedactionWalk {
 public:
  // With `steps`, every step is noted there as it is taken.
  explicit RedactionWalk(const RedactionRules& rules, std::vector<RedactionStep>* steps = nullptr)
      : drop_(rules.drop),
        mask_(rules.mask),
        lowercase_(rules.lowercase),
        order_insensitive_(rules.order_insensitive),
        steps_(steps) {}

  // Builds a new value and leaves the input untouched. Only strings are searched for emails, long
  // numbers and phones; numbers, booleans and null pass through unchanged.
  Json redact_value(const Json& value) {
    switch (value.type()) {
      case Json::value_t::string: {
        std::string text = value.get_ref<const std::string&>();
        const canon_detail::TextReplacements replaced = canon_detail::redact_text(text);
        note(RedactionStep::Action::email, dotted_path_, replaced.emails);
        note(RedactionStep::Action::long_number, dotted_path_, replaced.long_numbers);
        note(RedactionStep::Action::phone, dotted_path_, replaced.phones);
        return Json(std::move(text));
      }
      case Json::value_t::array:
        return redact_array(value);
      case Json::value_t::object:
        return redact_object(value);
      default:
        return value;
    }
  }

 private:
  // Elements add nothing to the path or the depth, so the rule "items.price" reaches the price of
  // each object in the array "items".
  Json redact_array(const Json& array) {
    Json result = Json::array();
    auto& elements = result.get_ref<Json::array_t&>();
    elements.reserve(array.size());
    for (const Json& element : array) elements.push_back(redact_value(element));
    // An array at the root has no name to match, hence the depth test. Sorting follows the
    // redaction of the elements, so their order depends on what is left of them and not on removed
    // content.
    if (depth_ > 0 && elements.size() >= 2 && order_insensitive_.matches(last_name_, dotted_path_)) {
      sort_by_canonical_text(elements);
      note(RedactionStep::Action::sorted, dotted_path_);
    }
    return result;
  }

  // For each member the tests run in a fixed order: volatile name, drop, mask, then the walk into
  // the value and lowercasing. The first three end the matter, so a masked value is never walked
  // and yields no steps from inside it.
  Json redact_object(const Json& object) {
    Json result = Json::object();
    auto& members = result.get_ref<Json::object_t&>();
    for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
      const std::size_t parent_length = dotted_path_.size();
      if (canon_detail::is_volatile_name(name)) {
        // The path has not been extended yet at this point, so the child's path is built
        // separately, and only when someone is recording.
        if (steps_ != nullptr) note(RedactionStep::Action::volatile_name, child_path(name));
        continue;
      }
      if (depth_ > 0) dotted_path_ += '.';
      dotted_path_ += name;
      if (drop_.matches(name, dotted_path_)) {
        note(RedactionStep::Action::dropped, dotted_path_);
        // Each way out after the path was extended must cut it back to the parent's length, or the
        // following siblings would be matched under a wrong path.
        dotted_path_.resize(parent_length);
        continue;
      }
      Json redacted;
      if (mask_.matches(name, dotted_path_)) {
        // The mask replaces whatever the walk would have made of the value.
        redacted = "<masked>";
        note(RedactionStep::Action::masked, dotted_path_);
      } else {
        // Saved and restored around the recursion, so that the name and depth again describe this
        // object when its next member is visited.
        const std::string_view parent_name = last_name_;
        ++depth_;
        last_name_ = name;
        redacted = redact_value(value);
        --depth_;
        last_name_ = parent_name;
        // Applies to a value that is itself a string; strings inside an array or object under a
        // matching name are not lowercased by that rule.
        if (redacted.is_string() && lowercase_.matches(name, dotted_path_)) {
          redacted = canon_detail::lowercase_full(redacted.get_ref<const std::string&>());
          note(RedactionStep::Action::lowercased, dotted_path_);
        }
      }
      dotted_path_.resize(parent_length);
      // Members arrive in key order, so each one goes at the end.
      members.emplace_hint(members.end(), name, std::move(redacted));
    }
    return result;
  }

  // Sorts by the text each element will have in the output, so numbers order as text: 10 comes
  // before 9. The texts are made once and paired with their index, which avoids serialising again
  // in every comparison. Elements with equal text keep their input order.
  static void sort_by_canonical_text(Json::array_t& elements) {
    std::vector<std::pair<std::string, std::size_t>> keyed;
    keyed.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) keyed.emplace_back(canonical_json(elements[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return utf16_less(a.first, b.first); });
    Json::array_t sorted;
    sorted.reserve(elements.size());
    for (const auto& entry : keyed) sorted.push_back(std::move(elements[entry.second]));
    elements = std::move(sorted);
  }

  void note(RedactionStep::Action action, const std::string& path, int count = 1) {
    // A count of zero adds no step, so the text replacements can be noted without a test at each
    // call.
    if (steps_ != nullptr && count > 0) steps_->push_back(RedactionStep{action, path, count});
  }

  std::string child_path(std::string_view name) const {
    return depth_ > 0 ? dotted_path_ + '.' + std::string(name) : std::string(name);
  }

  PatternList drop_;
  PatternList mask_;
  PatternList lowercase_;
  PatternList order_insensitive_;
  // Null when nobody wants a report; the redaction itself is the same either way.
  std::vector<RedactionStep>* steps_;
  // For the "x" in {"a":[{"b":"x"}]} the path is "a.b", the depth 2 and the last name "b".
  std::string dotted_path_;
  std::size_t depth_ = 0;
  // Points at a key of the state being walked, which must therefore stay alive and unchanged
  // during the walk.
  std::string_view last_name_;
};

// A JSON string: quote, backslash and control characters escaped, everything
// else (including "/", U+007F and all non-ASCII characters) as itself.
void append_string(std::string_view text, std::string& out) {
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The unsigned cast matters: where char is signed, the bytes of non-ASCII characters would be
    // negative and be taken for control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain stretches are copied in one go. For a"b the quote at index 1 flushes "a" and moves the
    // start to 2, and the append after the loop adds "b".
    out.append(text, run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        out += escape;
      }
    }
  }
  out.append(text, run_start);
  out += '"';
}

void append_canonical(const Json& value, std::string& out);

void append_object(const Json::object_t& members, std::string& out) {
  // The map holds its keys in byte order, which is code point order; UTF-16
  // order differs only when a key holds a character above U+FFFF.
  std::vector<const Json::object_t::value_type*> ordered;
  ordered.reserve(members.size());
  bool needs_sort = false;
  for (const auto& entry : members) {
    ordered.push_back(&entry);
    needs_sort = needs_sort || has_supplementary(entry.first);
  }
  if (needs_sort) {
    // For example, U+FF5E sorts before U+1F600 by bytes (EF before F0) but after it in UTF-16
    // (FF5E after D83D).
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return utf16_less(a->first, b->first); });
  }
  out += '{';
  bool first = true;
  for (const auto* entry : ordered) {
    if (!first) out += ',';
    first = false;
    append_string(entry->first, out);
    out += ':';
    append_canonical(entry->second, out);
  }
  out += '}';
}

void append_canonical(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    // Signed and unsigned integers are written directly rather than through a double, so values
    // above 2^53 keep all their digits.
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      canon_detail::append_ecmascript_number(value.get<double>(), out);
      break;
    case Json::value_t::string:
      // Surrounding white space is removed from string values only; object keys are written as
      // they are.
      append_string(canon_detail::trim_white_space(value.get_ref<const std::string&>()), out);
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        append_canonical(element, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::object:
      append_object(value.get_ref<const Json::object_t&>(), out);
      break;
    default:  // null, and the binary and discarded kinds that JSON text cannot hold
      out += "null";
  }
}

}  // namespace

RedactionRules redaction_rules(const Schema& schema) {
  const Json* redaction = member(schema.document, "redaction");
  // A redaction member of the wrong type is treated like a missing one, which leaves every list
  // empty.
  if (redaction != nullptr && !redaction->is_object()) redaction = nullptr;
  return RedactionRules{
      .drop = string_list(redaction, "drop"),
      .mask = string_list(redaction, "mask"),
      .keep = string_list(redaction, "keep"),
      .lowercase = string_list(redaction, "lowercase"),
      .order_insensitive = string_list(redaction, "orderInsensitive"),
  };
}

namespace {

// The keep filter on the walk's result, noting what it kept and left out.
Json keep_filter(Json redacted, const RedactionRules& rules, std::vector<RedactionStep>* steps) {
  // An empty keep list means keep everything, and a result that is not an object has no members to
  // filter.
  if (rules.keep.empty() || !redacted.is_object()) return redacted;
  Json kept = Json::object();
  for (auto& [name, value] : redacted.get_ref<Json::object_t&>()) {
    // Compares top-level names only, so a dotted entry does not reach into nested objects. It sees
    // the walk's result, so listing a name here cannot bring back a member that was already
    // dropped.
    const bool keep = std::find(rules.keep.begin(), rules.keep.end(), name) != rules.keep.end();
    if (steps != nullptr) {
      steps->push_back(RedactionStep{keep ? RedactionStep::Action::kept : RedactionStep::Action::not_kept, name, 1});
    }
    if (keep) kept[name] = std::move(value);
  }
  return kept;
}

}  // namespace

Json redact(const Json& state, const RedactionRules& rules) {
  return keep_filter(RedactionWalk(rules).redact_value(state), rules, nullptr);
}

RedactionReport redact_reporting(const Json& state, const RedactionRules& rules) {
  RedactionReport report;
  // Both stages append to the same list, so the walk's steps come first and the keep decisions
  // after them.
  report.redacted = keep_filter(RedactionWalk(rules, &report.steps).redact_value(state), rules, &report.steps);
  return report;
}

std::string_view redaction_action_name(RedactionStep::Action action) {
  switch (action) {
    case RedactionStep::Action::volatile_name: return "volatile";
    case RedactionStep::Action::dropped: return "dropped";
    case RedactionStep::Action::masked: return "masked";
    case RedactionStep::Action::lowercased: return "lowercased";
    case RedactionStep::Action::sorted: return "sorted";
    case RedactionStep::Action::kept: return "kept";
    case RedactionStep::Action::not_kept: return "not kept";
    case RedactionStep::Action::email: return "email";
    case RedactionStep::Action::long_number: return "long number";
    case RedactionStep::Action::phone: return "phone";
  }
  // Reached only by a value outside the listed actions.
  return "";
}

std::string canonical_json(const Json& value) {
  std::string out;
  append_canonical(value, out);
  return out;
}

std::string canonical_state(const Schema& schema, const Json& state) {
  return canonical_json(redact(state, redaction_rules(schema)));
}

}  // namespace orvex
