// Door: one ledger line, as another process or a hand edit may have left it.
// Properties:
// - from_line never throws; what it accepts, to_line writes as one line that
//   from_line reads back to the same op (from_line(to_line(op)) == op);
// - the padded readers used by replay accept exactly the lines from_line
//   accepts, and summarize them as from_line reads them;
// - the JSON reader and the line reader agree on what is one JSON document:
//   a line the line reader accepts is JSON to the JSON reader, with the same
//   record answers or schema document, and a text the JSON reader takes for
//   one document is accepted as a value inside a line.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.h"
#include "schema/schema.h"
#include "store/record.h"
#include "store/replay_line.h"
#include "util/json.h"

using namespace orvex;
using orvex::fuzz::require;

namespace {

// Arrays and objects of a parsed value, nested: a scalar is 0 deep.
int depth_of(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const Json& item : value) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

// Whether the text holds an integer of 19 digits or more outside strings.
// The JSON reader reads an integer beyond 64 bits as a double; the line
// reader refuses it. The program never writes one (a double is written with
// a fraction or an exponent), so only a hand edit meets the difference.
bool has_long_integer(std::string_view text) {
  bool in_string = false;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c >= '0' && c <= '9') {
      if (++run >= 19) return true;
    } else {
      run = 0;
      in_string = c == '"';
    }
  }
  return false;
}

// The line followed by the padding the replay readers may look into.
std::string padded(std::string_view line) {
  std::string copy(line);
  copy.append(kLinePadding, '\x7f');
  return copy;
}

void check_round_trip(const LogOp& op) {
  const std::string text = to_line(op);
  require(text.find('\n') == std::string::npos, "to_line writes one line", text);
  const auto again = from_line(text);
  require(again.has_value(), "from_line reads what to_line wrote", text);
  require(to_line(*again) == text, "from_line(to_line(op)) gives op back", text);
  require(again->index() == op.index(), "the kind survives a round trip", text);
  if (const auto* put = std::get_if<PutOp>(&op)) {
    const DecisionRecord& back = std::get<PutOp>(*again).r;
    require(back.answers == put->r.answers && back.hits == put->r.hits && back.confidence == put->r.confidence &&
                back.publisher == put->r.publisher && back.fingerprint == put->r.fingerprint,
            "a put round trip keeps the record", text);
  }
  if (const auto* schema = std::get_if<SchemaOp>(&op)) {
    require(std::get<SchemaOp>(*again).s == schema->s, "a schema round trip keeps the document", text);
  }
}

void check_padded_readers(std::string_view line, const std::expected<LogOp, std::string>& op) {
  const std::string copy = padded(line);
  const std::string_view view(copy.data(), line.size());
  const auto padded_op = from_padded_line(view);
  require(padded_op.has_value() == op.has_value(), "from_padded_line accepts what from_line accepts", line);
  if (op) require(to_line(*padded_op) == to_line(*op), "from_padded_line reads what from_line reads", line);

  const auto summary = summarize_padded_line(view);
  require(summary.has_value() == op.has_value(), "summarize_padded_line accepts what from_line accepts", line);
  if (!op) return;
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, PutOp>) {
          require(summary->kind == LineSummary::Kind::put && summary->fingerprint == kind.r.fingerprint,
                  "summary of a put", line);
        } else if constexpr (std::is_same_v<Kind, SchemaOp>) {
          require(summary->kind == LineSummary::Kind::schema && summary->schema_key == schema_key_of(kind.s),
                  "summary of a schema line keys it as its document", line);
        } else if constexpr (std::is_same_v<Kind, HitOp>) {
          require(summary->kind == LineSummary::Kind::hit && summary->fingerprint == kind.fpr && summary->at == kind.at,
                  "summary of a hit", line);
        } else if constexpr (std::is_same_v<Kind, MissOp>) {
          require(summary->kind == LineSummary::Kind::miss, "summary of a miss", line);
        } else if constexpr (std::is_same_v<Kind, ForgetOp>) {
          require(summary->kind == LineSummary::Kind::forget && summary->fingerprint == kind.fpr,
                  "summary of a forget", line);
        } else {
          require(summary->kind == LineSummary::Kind::counters && summary->hits == kind.hits &&
                      summary->misses == kind.misses,
                  "summary of counters", line);
        }
      },
      *op);
}

// The JSON reader (state files, schema files, request bodies, bundles) and
// the line reader must agree on what one JSON document is.
void check_json_reader_agrees(std::string_view line, const std::expected<LogOp, std::string>& op) {
  const auto json = parse_json(line);
  if (op) {
    require(json.has_value(), "a line the line reader accepts is JSON to the JSON reader", line);
    if (const auto* put = std::get_if<PutOp>(&*op)) {
      require((*json)["r"]["answers"] == put->r.answers, "both readers read the same answers", line);
    }
    if (const auto* schema = std::get_if<SchemaOp>(&*op)) {
      require((*json)["s"] == schema->s, "both readers read the same schema document", line);
    }
  }
  // The other way: one document to the JSON reader is one value in a line,
  // when the line stays within the line reader's depth (which counts the
  // document itself as a level, so the line's arrays and objects nest at most
  // kMaxLineDepth - 1 deep, the line's own object one of them).
  const int line_depth = json ? depth_of(*json) + 1 : 0;
  if (json && line_depth <= static_cast<int>(kMaxLineDepth) - 1 && !has_long_integer(line)) {
    std::string wrapped = R"({"t":"miss","v":)";
    wrapped += line;
    wrapped += '}';
    require(from_line(wrapped).has_value(), "a text the JSON reader takes for one document is one value in a line",
            line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::bytes_of(data, size);
  const auto op = from_line(line);
  if (op) check_round_trip(*op);
  check_padded_readers(line, op);
  check_json_reader_agrees(line, op);
  return 0;
}
