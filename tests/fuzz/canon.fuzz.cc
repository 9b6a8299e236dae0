// Door: a state (a state file or standard input) through redaction, the
// canonical writer and the fingerprint, under any schema document.
// Input: schema document text, 0xFF, state text, optionally 0xFF and a model
// name. Properties:
// - nothing throws, for any state and any document;
// - the canonical text is UTF-8 JSON, and the canonical text of the value read
//   back from it is the same text (with and without redaction);
// - the fingerprint does not change when the members of the state or of the
//   schema document come in another order, with other white space between
//   tokens, or with integers spelt as 1.0; nor when an empty salt is added;
// - the fingerprint is 64 lower-case hexadecimal digits; the preview is the
//   canonical text's first 200 characters.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "canon/canon.h"
#include "canon/fingerprint.h"
#include "fuzz_support.h"
#include "schema/schema.h"
#include "util/json.h"
#include "util/text.h"

using namespace orvex;
using orvex::fuzz::require;

namespace {

// Writes a value as JSON text with its object members rotated by `turn`,
// white space between tokens and exact integers sometimes spelt as doubles:
// another text of the same value.
class RespelledWriter {
 public:
  explicit RespelledWriter(std::uint32_t seed) : state_(seed | 1) {}

  std::string write(const Json& value) {
    std::string out;
    put(out, value);
    return out;
  }

 private:
  std::uint32_t state_;

  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  void space(std::string& out) {
    static constexpr std::string_view kSpaces[] = {"", "", " ", "\n", "\t ", "\r\n  "};
    out += kSpaces[next() % std::size(kSpaces)];
  }
  void put(std::string& out, const Json& value) {
    space(out);
    if (value.is_object()) {
      std::vector<std::pair<std::string, const Json*>> members;
      for (const auto& [key, item] : value.items()) members.emplace_back(key, &item);
      if (!members.empty()) std::rotate(members.begin(), members.begin() + next() % members.size(), members.end());
      if (next() % 2) std::reverse(members.begin(), members.end());
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        space(out);
        out += compact(Json(members[i].first));
        space(out);
        out += ':';
        put(out, *members[i].second);
      }
      space(out);
      out += '}';
    } else if (value.is_array()) {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        put(out, value[i]);
      }
      space(out);
      out += ']';
    } else if (value.is_number_integer() && next() % 2) {
      // Small enough that the double holds it exactly.
      const double exact = value.get<double>();
      out += compact(value);
      if (std::fabs(exact) < 9007199254740992.0) out += next() % 2 ? ".0" : "e0";
    } else {
      out += compact(value);
    }
    space(out);
  }
};

bool is_lower_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::size_t characters(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

void check_canonical_round_trip(const std::string& canonical, const char* what) {
  require(is_valid_utf8(canonical), "canonical text is UTF-8", canonical);
  const auto back = parse_json(canonical);
  require(back.has_value(), "canonical text is JSON", canonical);
  require(canonical_json(*back) == canonical, what, canonical + "\n" + canonical_json(*back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split(fuzz::bytes_of(data, size), '\xff');
  if (parts.size() < 2) return 0;
  const std::string model = parts.size() > 2 ? std::string(parts[2]) : "default";

  const auto document = parse_json(parts[0]);
  const Schema schema{"fuzz.schema", 1, document ? *document : Json::object()};
  // As read_state reads it: JSON, else the text itself as a string.
  Json state;
  if (auto parsed = parse_json(parts[1])) {
    state = std::move(*parsed);
  } else if (is_valid_utf8(parts[1])) {
    state = std::string(parts[1]);
  } else {
    return 0;
  }

  const std::string canonical = canonical_state(schema, state);
  check_canonical_round_trip(canonical, "canonical text of the redacted state reads back to itself");
  check_canonical_round_trip(canonical_json(state), "canonical text of the state reads back to itself");

  const Fingerprint key = fingerprint_of_canonical(model, schema, canonical);
  require(is_lower_hex(key), "a fingerprint is 64 lower-case hex digits", key);
  require(fingerprint(model, schema, state) == key, "fingerprint agrees with fingerprint_of_canonical");

  const std::string preview = preview_of_canonical(canonical);
  require(canonical.starts_with(preview) && characters(preview) == std::min<std::size_t>(200, characters(canonical)),
          "the preview is the first 200 characters", preview);

  // Another spelling of the same state and document: the same fingerprint.
  const std::uint32_t seed = static_cast<std::uint32_t>(size) * 2654435761u;
  const auto respelled_state = parse_json(RespelledWriter(seed).write(state));
  require(respelled_state.has_value(), "a respelled state is JSON", RespelledWriter(seed).write(state));
  Schema respelled_schema = schema;
  if (document) {
    const auto respelled = parse_json(RespelledWriter(seed + 1).write(*document));
    require(respelled.has_value(), "a respelled document is JSON");
    respelled_schema.document = *respelled;
  }
  require(fingerprint(model, respelled_schema, *respelled_state) == key,
          "members in another order, other white space and 1.0 for 1 keep the fingerprint",
          RespelledWriter(seed).write(state));

  // An empty salt is no salt.
  if (schema.document.is_object()) {
    Schema unsalted = schema;
    unsalted.document.erase("salt");
    Schema empty_salt = unsalted;
    empty_salt.document["salt"] = "";
    require(fingerprint(model, empty_salt, state) == fingerprint(model, unsalted, state),
            "an empty salt gives the fingerprint of no salt");
  }
  return 0;
}
