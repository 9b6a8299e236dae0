#include "store/record.h"

#include <algorithm>

#include "store/replay_line.h"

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
  void operator()(const ForgetOp& op) const {
    out += R"({"t":"forget","fpr":)";
    put_text(out, op.fpr);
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
  bool is_text() const { return value.type() == element_type::STRING; }
  std::string_view text() const { return value.get_string().value_unsafe(); }
  // Absent or null; for optional members.
  bool absent() const { return count == 0 || value.is_null(); }
};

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

std::optional<std::string> optional_text(const Seen& seen) {
  if (seen.absent()) return std::nullopt;
  return std::string(seen.text());
}

constexpr std::array<std::string_view, 12> kRecordMembers = {
    "fingerprint", "model",       "schema_id", "schema_version", "answers",       "confidence",
    "source",      "created_at", "last_hit_at", "hits",          "state_preview", "publisher"};
enum RecordMember { kFingerprint, kModel, kSchemaId, kSchemaVersion, kAnswers, kConfidence,
                    kSource, kCreatedAt, kLastHitAt, kHits, kStatePreview, kPublisher };
using RecordMembers = std::array<Seen, kRecordMembers.size()>;

// Checks a record object by every rule; on success `seen` holds its members.
std::expected<void, std::string> check_record(element value, RecordMembers& seen) {
  if (value.type() != element_type::OBJECT) return Rejection("r is not an object");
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
  for (const int text : {kFingerprint, kModel, kSchemaId, kSource, kCreatedAt}) {
    if (!seen[text].is_text()) return Rejection(std::string(kRecordMembers[text]) + " is not a string");
  }
  for (const int text : {kLastHitAt, kStatePreview, kPublisher}) {
    if (!seen[text].absent() && !seen[text].is_text()) {
      return Rejection(std::string(kRecordMembers[text]) + " is not a string");
    }
  }
  if (seen[kSchemaVersion].value.type() != element_type::INT64) {
    return Rejection("schema_version is not a signed 64-bit integer");
  }
  if (auto hits = read_count(seen[kHits], "hits"); !hits) return Rejection(hits.error());
  if (!seen[kConfidence].absent() && !seen[kConfidence].value.is_number()) {
    return Rejection("confidence is not a number");
  }
  return {};
}

// The record of members that check_record accepted.
DecisionRecord build_record(const RecordMembers& seen) {
  DecisionRecord r;
  r.fingerprint = seen[kFingerprint].text();
  r.model = seen[kModel].text();
  r.schema_id = seen[kSchemaId].text();
  r.schema_version = seen[kSchemaVersion].value.get_int64().value_unsafe();
  r.answers = to_json(seen[kAnswers].value);
  if (!seen[kConfidence].absent()) r.confidence = seen[kConfidence].value.get_double().value_unsafe();
  r.source = seen[kSource].text();
  r.created_at = seen[kCreatedAt].text();
  r.last_hit_at = optional_text(seen[kLastHitAt]);
  r.hits = read_count(seen[kHits], "hits").value_or(0);
  r.state_preview = optional_text(seen[kStatePreview]);
  r.publisher = optional_text(seen[kPublisher]);
  return r;
}

// A line checked by every rule, with the members its kind reads.
struct CheckedLine {
  LineSummary::Kind kind = LineSummary::Kind::miss;
  Seen s, fpr, at;
  std::uint64_t hits = 0, misses = 0;
  RecordMembers record{};
};

std::expected<CheckedLine, std::string> check_line(element root) {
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
  if (!t.is_text()) return Rejection("t is not a string");
  const std::string_view tag = t.text();

  std::string problem;
  const auto exactly_once = [&](const Seen& seen, std::string_view name) {
    if (seen.count != 1 && problem.empty()) {
      problem = (seen.count == 0 ? "missing member " : "duplicate member ") + std::string(name);
    }
  };
  CheckedLine line;
  if (tag == "put") {
    line.kind = LineSummary::Kind::put;
    exactly_once(r, "r");
    if (!problem.empty()) return Rejection(problem);
    if (auto checked = check_record(r.value, line.record); !checked) return Rejection(checked.error());
  } else if (tag == "schema") {
    line.kind = LineSummary::Kind::schema;
    exactly_once(s, "s");
    line.s = s;
  } else if (tag == "hit") {
    line.kind = LineSummary::Kind::hit;
    exactly_once(fpr, "fpr");
    exactly_once(at, "at");
    if (problem.empty() && !fpr.is_text()) problem = "fpr is not a string";
    if (problem.empty() && !at.is_text()) problem = "at is not a string";
    line.fpr = fpr;
    line.at = at;
  } else if (tag == "miss") {
    line.kind = LineSummary::Kind::miss;
  } else if (tag == "forget") {
    line.kind = LineSummary::Kind::forget;
    exactly_once(fpr, "fpr");
    if (problem.empty() && !fpr.is_text()) problem = "fpr is not a string";
    line.fpr = fpr;
  } else if (tag == "counters") {
    line.kind = LineSummary::Kind::counters;
    exactly_once(hits, "hits");
    exactly_once(misses, "misses");
    if (!problem.empty()) return Rejection(problem);
    auto hit_count = read_count(hits, "hits");
    if (!hit_count) return Rejection(hit_count.error());
    auto miss_count = read_count(misses, "misses");
    if (!miss_count) return Rejection(miss_count.error());
    line.hits = *hit_count;
    line.misses = *miss_count;
  } else {
    return Rejection("unknown kind of line");
  }
  if (!problem.empty()) return Rejection(problem);
  return line;
}

// The schema key of a document, by the same rule as schema_key_of on the
// document built from it (the last of duplicate members wins there too).
std::string schema_key_of_element(element document) {
  std::string_view id;
  std::int64_t version = 1;
  if (document.type() == element_type::OBJECT) {
    for (const auto field : object_of(document)) {
      if (field.key == "id") {
        id = field.value.type() == element_type::STRING ? field.value.get_string().value_unsafe() : "";
      } else if (field.key == "version") {
        version = field.value.type() == element_type::INT64 ? field.value.get_int64().value_unsafe() : 1;
      }
    }
  }
  std::string key(id);
  key += '@';
  key += std::to_string(version);
  return key;
}

std::expected<CheckedLine, std::string> parse_and_check(std::string_view line, bool padded) {
  element root;
  if (const auto error = line_parser().parse(line.data(), line.size(), !padded).get(root)) {
    return Rejection(simdjson::error_message(error));
  }
  return check_line(root);
}

std::expected<LogOp, std::string> parse_line(std::string_view text, bool padded) {
  auto line = parse_and_check(text, padded);
  if (!line) return Rejection(line.error());
  switch (line->kind) {
    case LineSummary::Kind::put:
      return PutOp{build_record(line->record)};
    case LineSummary::Kind::schema:
      return SchemaOp{to_json(line->s.value)};
    case LineSummary::Kind::hit:
      return HitOp{std::string(line->fpr.text()), std::string(line->at.text())};
    case LineSummary::Kind::miss:
      break;
    case LineSummary::Kind::counters:
      return CountersOp{line->hits, line->misses};
    case LineSummary::Kind::forget:
      return ForgetOp{std::string(line->fpr.text())};
  }
  return MissOp{};
}

}  // namespace

static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

std::size_t nesting_depth(const Json& value) {
  // Values come from parse_json, whose own limit bounds this recursion.
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const Json& inner : value) deepest = std::max(deepest, nesting_depth(inner));
  return deepest + 1;
}

std::expected<void, std::string> check_answers_depth(const Json& answers) {
  // {"t":"put","r":{... "answers": <answers>}}. The line reader counts the
  // document itself as a level, so a line holds kMaxLineDepth - 1 levels.
  constexpr std::size_t kMaxAnswersDepth = kMaxLineDepth - 3;
  if (nesting_depth(answers) <= kMaxAnswersDepth) return {};
  return std::unexpected("answers nest deeper than " + std::to_string(kMaxAnswersDepth) +
                         " levels, the most the ledger stores");
}

std::expected<void, std::string> check_schema_depth(const Json& document) {
  // {"t":"schema","s":<document>}, counted as in check_answers_depth.
  constexpr std::size_t kMaxSchemaDepth = kMaxLineDepth - 2;
  if (nesting_depth(document) <= kMaxSchemaDepth) return {};
  return std::unexpected("schema document nests deeper than " + std::to_string(kMaxSchemaDepth) +
                         " levels, the most the ledger stores");
}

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

std::expected<LineSummary, std::string> summarize_padded_line(std::string_view text) {
  auto line = parse_and_check(text, true);
  if (!line) return Rejection(line.error());
  LineSummary summary;
  summary.kind = line->kind;
  switch (line->kind) {
    case LineSummary::Kind::put:
      summary.fingerprint = line->record[kFingerprint].text();
      summary.schema_id = line->record[kSchemaId].text();
      summary.record_hits = read_count(line->record[kHits], "hits").value_or(0);
      summary.has_last_hit = !line->record[kLastHitAt].absent();
      if (summary.has_last_hit) summary.last_hit_at = line->record[kLastHitAt].text();
      summary.created_at = line->record[kCreatedAt].text();
      break;
    case LineSummary::Kind::schema:
      summary.schema_key = schema_key_of_element(line->s.value);
      break;
    case LineSummary::Kind::hit:
      summary.fingerprint = line->fpr.text();
      summary.at = line->at.text();
      break;
    case LineSummary::Kind::miss:
      break;
    case LineSummary::Kind::counters:
      summary.hits = line->hits;
      summary.misses = line->misses;
      break;
    case LineSummary::Kind::forget:
      summary.fingerprint = line->fpr.text();
      break;
  }
  return summary;
}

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
