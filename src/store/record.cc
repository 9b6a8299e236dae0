#include "store/record.h"

#include <simdjson.h>

#include <array>
#include <cstdio>

namespace orvex {
namespace {

// ---------------------------------------------------------------- writing

// Every value inside a line goes through the project's JSON writer, so texts,
// numbers and nested objects look exactly as they do everywhere else.
void put_value(std::string& out, const Json& value) { out += compact(value); }
void put_text(std::string& out, std::string_view text) { put_value(out, Json(text)); }

void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;  // member names are fixed ASCII words that need no escapes
  out += "\":";
}

template <typename T>
void put_optional(std::string& out, const std::optional<T>& value) {
  if (value) {
    put_value(out, Json(*value));
  } else {
    out += "null";
  }
}

void put_record(std::string& out, const DecisionRecord& r) {
  out += '{';
  put_key(out, "fingerprint", true);
  put_text(out, r.fingerprint);
  put_key(out, "model");
  put_text(out, r.model);
  put_key(out, "schema_id");
  put_text(out, r.schema_id);
  put_key(out, "schema_version");
  out += std::to_string(r.schema_version);
  put_key(out, "answers");
  put_value(out, r.answers);
  put_key(out, "confidence");
  put_optional(out, r.confidence);  // the writer turns a non-finite value into null
  put_key(out, "source");
  put_text(out, r.source);
  put_key(out, "created_at");
  put_text(out, r.created_at);
  put_key(out, "last_hit_at");
  put_optional(out, r.last_hit_at);
  put_key(out, "hits");
  out += std::to_string(r.hits);
  put_key(out, "state_preview");
  put_optional(out, r.state_preview);
  if (r.publisher) {
    put_key(out, "publisher");
    put_text(out, *r.publisher);
  }
  out += '}';
}

struct LineWriter {
  std::string& out;
  void operator()(const PutOp& op) const { out += put_line(op.r); }
  void operator()(const SchemaOp& op) const {
    out += R"({"t":"schema","s":)";
    put_value(out, op.s);
    out += '}';
  }
  void operator()(const HitOp& op) const {
    out += R"({"t":"hit","fpr":)";
    put_text(out, op.fpr);
    out += R"(,"at":)";
    put_text(out, op.at);
    out += '}';
  }
  void operator()(const MissOp&) const { out += R"({"t":"miss"})"; }
  void operator()(const CountersOp& op) const {
    out += R"({"t":"counters","hits":)";
    out += std::to_string(op.hits);
    out += R"(,"misses":)";
    out += std::to_string(op.misses);
    out += '}';
  }
};

// ---------------------------------------------------------------- reading

using simdjson::dom::element;
using simdjson::dom::element_type;
using Rejection = std::unexpected<std::string>;

// The object or array behind an element already known to be one; held in a
// local so that iteration never runs over a temporary.
simdjson::dom::object object_of(element value) {
  simdjson::dom::object object;
  [[maybe_unused]] const auto error = value.get_object().get(object);
  return object;
}
simdjson::dom::array array_of(element value) {
  simdjson::dom::array array;
  [[maybe_unused]] const auto error = value.get_array().get(array);
  return array;
}

// Arrays and objects nest at most this deep, the line's own object counting as one.
constexpr std::size_t kMaxLineDepth = 127;

// One parser per thread, reused across lines so its buffers are allocated once.
simdjson::dom::parser& line_parser() {
  thread_local simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
    // Growing for a longer line later keeps this depth limit.
    [[maybe_unused]] const auto error = p.allocate(4096, kMaxLineDepth);
    return p;
  }();
  return parser;
}

// A parsed value as a Json value, shaped as parse_json would shape the same
// text: non-negative integers unsigned, negative ones signed, the last of
// duplicate object keys winning.
Json to_json(element value) {
  switch (value.type()) {
    case element_type::OBJECT: {
      Json object = Json::object();
      for (const auto field : object_of(value)) {
        object[std::string(field.key)] = to_json(field.value);
      }
      return object;
    }
    case element_type::ARRAY: {
      Json array = Json::array();
      for (const element item : array_of(value)) array.push_back(to_json(item));
      return array;
    }
    case element_type::INT64: {
      const std::int64_t n = value.get_int64().value_unsafe();
      if (n >= 0) return Json(static_cast<std::uint64_t>(n));
      return Json(n);
    }
    case element_type::UINT64:
      return Json(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return Json(value.get_double().value_unsafe());
    case element_type::STRING:
      return Json(std::string(value.get_string().value_unsafe()));
    case element_type::BOOL:
      return Json(value.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      break;
  }
  return Json(nullptr);
}

// A member seen while scanning an object: where it is and how often it occurred.
struct Seen {
  element value;
  int count = 0;
  void see(element v) {
    value = v;
    ++count;
  }
};

std::expected<std::string, std::string> read_text(const Seen& seen, std::string_view name) {
  if (seen.value.type() != element_type::STRING) return Rejection(std::string(name) + " is not a string");
  return std::string(seen.value.get_string().value_unsafe());
}

std::expected<std::uint64_t, std::string> read_count(const Seen& seen, std::string_view name) {
  switch (seen.value.type()) {
    case element_type::UINT64:
      return seen.value.get_uint64().value_unsafe();
    case element_type::INT64:
      if (const std::int64_t n = seen.value.get_int64().value_unsafe(); n >= 0) return static_cast<std::uint64_t>(n);
      break;
    default:
      break;
  }
  return Rejection(std::string(name) + " is not a non-negative 64-bit integer");
}

// Present at most once; null and absent are both nothing.
std::expected<std::optional<std::string>, std::string> read_optional_text(const Seen& seen, std::string_view name) {
  if (seen.count == 0 || seen.value.is_null()) return std::optional<std::string>();
  auto text = read_text(seen, name);
  if (!text) return Rejection(text.error());
  return std::optional<std::string>(std::move(*text));
}

constexpr std::array<std::string_view, 12> kRecordMembers = {
    "fingerprint", "model",       "schema_id", "schema_version", "answers",       "confidence",
    "source",      "created_at", "last_hit_at", "hits",          "state_preview", "publisher"};
enum RecordMember { kFingerprint, kModel, kSchemaId, kSchemaVersion, kAnswers, kConfidence,
                    kSource, kCreatedAt, kLastHitAt, kHits, kStatePreview, kPublisher };

std::expected<DecisionRecord, std::string> read_record(element value) {
  if (value.type() != element_type::OBJECT) return Rejection("r is not an object");
  std::array<Seen, kRecordMembers.size()> seen{};
  for (const auto field : object_of(value)) {
    for (std::size_t i = 0; i < kRecordMembers.size(); ++i) {
      if (field.key == kRecordMembers[i]) {
        seen[i].see(field.value);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].count > 1) return Rejection("duplicate member " + std::string(kRecordMembers[i]));
  }
  for (const int required : {kFingerprint, kModel, kSchemaId, kSchemaVersion, kAnswers, kSource, kCreatedAt, kHits}) {
    if (seen[required].count == 0) return Rejection("missing member " + std::string(kRecordMembers[required]));
  }

  DecisionRecord r;
  auto fingerprint = read_text(seen[kFingerprint], "fingerprint");
  auto model = read_text(seen[kModel], "model");
  auto schema_id = read_text(seen[kSchemaId], "schema_id");
  auto source = read_text(seen[kSource], "source");
  auto created_at = read_text(seen[kCreatedAt], "created_at");
  for (auto* text : {&fingerprint, &model, &schema_id, &source, &created_at}) {
    if (!*text) return Rejection(text->error());
  }
  r.fingerprint = std::move(*fingerprint);
  r.model = std::move(*model);
  r.schema_id = std::move(*schema_id);
  r.source = std::move(*source);
  r.created_at = std::move(*created_at);

  if (seen[kSchemaVersion].value.type() != element_type::INT64) {
    return Rejection("schema_version is not a signed 64-bit integer");
  }
  r.schema_version = seen[kSchemaVersion].value.get_int64().value_unsafe();

  auto hits = read_count(seen[kHits], "hits");
  if (!hits) return Rejection(hits.error());
  r.hits = *hits;

  if (const Seen& confidence = seen[kConfidence]; confidence.count == 1 && !confidence.value.is_null()) {
    if (!confidence.value.is_number()) return Rejection("confidence is not a number");
    r.confidence = confidence.value.get_double().value_unsafe();
  }
  auto last_hit_at = read_optional_text(seen[kLastHitAt], "last_hit_at");
  auto state_preview = read_optional_text(seen[kStatePreview], "state_preview");
  auto publisher = read_optional_text(seen[kPublisher], "publisher");
  for (auto* text : {&last_hit_at, &state_preview, &publisher}) {
    if (!*text) return Rejection(text->error());
  }
  r.last_hit_at = std::move(*last_hit_at);
  r.state_preview = std::move(*state_preview);
  r.publisher = std::move(*publisher);

  r.answers = to_json(seen[kAnswers].value);
  return r;
}

std::expected<LogOp, std::string> read_op(element root) {
  if (root.type() != element_type::OBJECT) return Rejection("not an object");
  Seen t, r, s, fpr, at, hits, misses;
  for (const auto field : object_of(root)) {
    const std::string_view key = field.key;
    if (key.size() > 6) continue;  // longer than every member a line kind reads
    if (key == "t") t.see(field.value);
    else if (key == "r") r.see(field.value);
    else if (key == "s") s.see(field.value);
    else if (key == "fpr") fpr.see(field.value);
    else if (key == "at") at.see(field.value);
    else if (key == "hits") hits.see(field.value);
    else if (key == "misses") misses.see(field.value);
  }
  if (t.count != 1) return Rejection(t.count == 0 ? "missing member t" : "duplicate member t");
  if (t.value.type() != element_type::STRING) return Rejection("t is not a string");
  const std::string_view tag = t.value.get_string().value_unsafe();

  const auto exactly_once = [](const Seen& seen, std::string_view name) -> std::expected<void, std::string> {
    if (seen.count == 1) return {};
    return Rejection((seen.count == 0 ? "missing member " : "duplicate member ") + std::string(name));
  };

  if (tag == "put") {
    if (auto once = exactly_once(r, "r"); !once) return Rejection(once.error());
    auto record = read_record(r.value);
    if (!record) return Rejection(record.error());
    return PutOp{std::move(*record)};
  }
  if (tag == "schema") {
    if (auto once = exactly_once(s, "s"); !once) return Rejection(once.error());
    return SchemaOp{to_json(s.value)};
  }
  if (tag == "hit") {
    if (auto once = exactly_once(fpr, "fpr"); !once) return Rejection(once.error());
    if (auto once = exactly_once(at, "at"); !once) return Rejection(once.error());
    auto fingerprint = read_text(fpr, "fpr");
    if (!fingerprint) return Rejection(fingerprint.error());
    auto when = read_text(at, "at");
    if (!when) return Rejection(when.error());
    return HitOp{std::move(*fingerprint), std::move(*when)};
  }
  if (tag == "miss") return MissOp{};
  if (tag == "counters") {
    if (auto once = exactly_once(hits, "hits"); !once) return Rejection(once.error());
    if (auto once = exactly_once(misses, "misses"); !once) return Rejection(once.error());
    auto hit_count = read_count(hits, "hits");
    if (!hit_count) return Rejection(hit_count.error());
    auto miss_count = read_count(misses, "misses");
    if (!miss_count) return Rejection(miss_count.error());
    return CountersOp{*hit_count, *miss_count};
  }
  return Rejection("unknown kind of line");
}

std::expected<LogOp, std::string> parse_line(std::string_view line, bool padded) {
  element root;
  if (const auto error = line_parser().parse(line.data(), line.size(), !padded).get(root)) {
    return Rejection(simdjson::error_message(error));
  }
  return read_op(root);
}

}  // namespace

static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

std::string to_line(const LogOp& op) {
  std::string out;
  std::visit(LineWriter{out}, op);
  return out;
}

std::string put_line(const DecisionRecord& record) {
  std::string out = R"({"t":"put","r":)";
  put_record(out, record);
  out += '}';
  return out;
}

std::expected<LogOp, std::string> from_line(std::string_view line) { return parse_line(line, false); }

std::expected<LogOp, std::string> from_padded_line(std::string_view line) { return parse_line(line, true); }

std::string utc_timestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<nanoseconds>(at.time_since_epoch());
  if (since_epoch < nanoseconds::zero()) since_epoch = nanoseconds::zero();
  const std::int64_t total_seconds = duration_cast<seconds>(since_epoch).count();
  const std::int64_t millis = (since_epoch.count() % 1'000'000'000) / 1'000'000;

  // Civil date from a day count since 1970-01-01, in 400-year eras of 146097 days.
  const std::int64_t days = total_seconds / 86400;
  const std::int64_t second_of_day = total_seconds % 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<long long>(second_of_day / 3600), static_cast<long long>(second_of_day / 60 % 60),
                static_cast<long long>(second_of_day % 60), static_cast<long long>(millis));
  return text;
}

std::string utc_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace orvex
