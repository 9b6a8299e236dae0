#include "store/written_line.h"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "store/record.h"

namespace orvex {
namespace {

// Containers nest at most this deep here (the line's own object is 1): far
// under the full reader's limit, so every line taken here is within it.
constexpr int kMaxDepth = 48;
// Integers of up to 18 digits fit every integer kind the reader tells apart.
constexpr int kMaxDigits = 18;

static_assert(kLinePadding >= 16, "the string scan reads 16 bytes at a time");

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks one line. Every step either moves past what it recognised or says
// "not sure" (false), after which the line goes to the full reader.
struct Scanner {
  const char* at;
  const char* end;
  bool non_ascii = false;  // some string holds bytes of 0x80 and above

  bool next_is(char c) const { return at < end && *at == c; }
  bool take(char c) {
    if (!next_is(c)) return false;
    ++at;
    return true;
  }
  // A fixed text; its length is known here, so the comparison is inlined.
  template <std::size_t N>
  bool take(const char (&text)[N]) {
    constexpr std::size_t size = N - 1;
    if (static_cast<std::size_t>(end - at) < size || std::memcmp(at, text, size) != 0) return false;
    at += size;
    return true;
  }

  // A string, from its opening quote to past its closing one. `content` is
  // its text as written; `escaped` tells whether that holds escapes (then it
  // is not the string's value). \u escapes are left to the full reader, which
  // knows the rules for surrogates.
  bool string(std::string_view& content, bool& escaped) {
    if (!take('"')) return false;
    const char* start = at;
    escaped = false;
    for (;;) {
      // Find the next quote, backslash or control character; the line is
      // followed by padding, so a 16-byte read never leaves readable memory.
      int stop = 16;
#if defined(__SSE2__)
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
          _mm_cmpeq_epi8(_mm_max_epu8(chunk, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f)));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) stop = __builtin_ctz(mask);
      if ((static_cast<unsigned>(_mm_movemask_epi8(chunk)) & ((1u << stop) - 1)) != 0) non_ascii = true;
#else
      for (int i = 0; i < 16; ++i) {
        const auto c = static_cast<unsigned char>(at[i]);
        if (c == '"' || c == '\\' || c < 0x20) {
          stop = i;
          break;
        }
        if (c >= 0x80) non_ascii = true;
      }
#endif
      at += stop;
      if (at >= end) return false;
      if (stop == 16) continue;
      const char c = *at;
      if (c == '"') {
        content = std::string_view(start, static_cast<std::size_t>(at - start));
        ++at;
        return true;
      }
      if (c != '\\' || end - at < 2) return false;  // a control character, or a cut escape
      switch (at[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          escaped = true;
          at += 2;
          break;
        default:
          return false;
      }
    }
  }
  bool string() {
    std::string_view ignored;
    bool escaped = false;
    return string(ignored, escaped);
  }
  // A string whose text is its value, with no escapes.
  bool plain_string(std::string_view& value) {
    bool escaped = false;
    return string(value, escaped) && !escaped;
  }

  // A number: -?(0|[1-9][0-9]*)(.[0-9]+)? with at most kMaxDigits integer
  // digits, and no exponent.
  bool number() {
    take('-');
    if (!digits()) return false;
    if (take('.')) {
      if (!is_digit(at < end ? *at : 0)) return false;
      while (at < end && is_digit(*at)) ++at;
    }
    return !next_is('e') && !next_is('E');
  }
  // 0 or [1-9][0-9]* of at most kMaxDigits digits; its value in `value`.
  bool digits(std::uint64_t* value = nullptr) {
    if (at >= end || !is_digit(*at)) return false;
    std::uint64_t n = 0;
    int count = 0;
    if (*at == '0') {
      ++at;
      count = 1;
    } else {
      while (at < end && is_digit(*at)) {
        if (++count > kMaxDigits) return false;
        n = n * 10 + static_cast<std::uint64_t>(*at - '0');
        ++at;
      }
    }
    if (is_digit(at < end ? *at : 0)) return false;  // a leading zero
    if (value) *value = n;
    return true;
  }
  // A non-negative integer, as the reader takes counts.
  bool count(std::uint64_t& value) { return digits(&value) && !next_is('.') && !next_is('e') && !next_is('E'); }
  // A signed integer the reader takes as a signed 64-bit one ("-0" is left to it).
  bool signed_integer(std::int64_t& value) {
    const bool negative = take('-');
    std::uint64_t magnitude = 0;
    if (!count(magnitude) || (negative && magnitude == 0)) return false;
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }

  // Any JSON value without whitespace, inside containers `depth` deep.
  bool value(int depth) {
    if (at >= end) return false;
    switch (*at) {
      case '"':
        return string();
      case '{':
        if (depth + 1 > kMaxDepth) return false;
        ++at;
        if (take('}')) return true;
        do {
          if (!string() || !take(':') || !value(depth + 1)) return false;
        } while (take(','));
        return take('}');
      case '[':
        if (depth + 1 > kMaxDepth) return false;
        ++at;
        if (take(']')) return true;
        do {
          if (!value(depth + 1)) return false;
        } while (take(','));
        return take(']');
      case 't':
        return take("true");
      case 'f':
        return take("false");
      case 'n':
        return take("null");
      default:
        return number();
    }
  }
  bool null_or_string(std::string_view& text, bool& is_text) {
    is_text = !take("null");
    return !is_text || plain_string(text);
  }

  // The line is whole, and its non-ASCII text (if any) valid UTF-8.
  bool finish(std::string_view line) const {
    return at == end && (!non_ascii || simdjson::validate_utf8(line.data(), line.size()));
  }
};

std::optional<LineSummary> put_line(Scanner& in, std::string_view line) {
  LineSummary summary;
  summary.kind = LineSummary::Kind::put;
  std::int64_t version = 0;
  if (!in.take(R"("r":{"fingerprint":)") || !in.plain_string(summary.fingerprint) || !in.take(R"(,"model":)") ||
      !in.string() || !in.take(R"(,"schema_id":)") || !in.plain_string(summary.schema_id) ||
      !in.take(R"(,"schema_version":)") || !in.signed_integer(version) || !in.take(R"(,"answers":)") ||
      !in.value(2) || !in.take(R"(,"confidence":)") || !(in.take("null") || in.number()) ||
      !in.take(R"(,"source":)") || !in.string() || !in.take(R"(,"created_at":)") || !in.string() ||
      !in.take(R"(,"last_hit_at":)") || !in.null_or_string(summary.last_hit_at, summary.has_last_hit) ||
      !in.take(R"(,"hits":)") || !in.count(summary.record_hits) || !in.take(R"(,"state_preview":)") ||
      !(in.take("null") || in.string())) {
    return std::nullopt;
  }
  if (in.take(R"(,"publisher":)") && !in.string()) return std::nullopt;
  if (!in.take("}}") || !in.finish(line)) return std::nullopt;
  return summary;
}

std::optional<LineSummary> schema_line(Scanner& in, std::string_view line) {
  // The key a document is stored under: its last "id" and "version" members,
  // as the full reader finds them. Anything but a plain string id and an
  // integer version goes to it.
  std::string_view id;
  std::int64_t version = 1;
  if (!in.take(R"("s":{)")) return std::nullopt;
  if (!in.take('}')) {
    do {
      std::string_view key;
      bool escaped = false;
      if (!in.string(key, escaped) || !in.take(':')) return std::nullopt;
      if (!escaped && key == "id") {
        if (!in.plain_string(id)) return std::nullopt;
      } else if (!escaped && key == "version") {
        if (!in.signed_integer(version)) return std::nullopt;
      } else if (!in.value(2)) {
        return std::nullopt;
      }
    } while (in.take(','));
    if (!in.take('}')) return std::nullopt;
  }
  if (!in.take('}') || !in.finish(line)) return std::nullopt;
  LineSummary summary;
  summary.kind = LineSummary::Kind::schema;
  summary.schema_key.reserve(id.size() + 21);
  summary.schema_key = id;
  summary.schema_key += '@';
  summary.schema_key += std::to_string(version);
  return summary;
}

// Schema lines taken lately, with their keys; the oldest makes room.
struct RecentSchemaLines {
  static constexpr std::size_t kHeld = 8;
  std::array<std::string, kHeld> lines;
  std::array<std::string, kHeld> keys;
  std::size_t next = 0;

  const std::string* find(std::string_view line) const {
    for (std::size_t i = 0; i < kHeld; ++i) {
      if (lines[i].size() == line.size() && !line.empty() && std::memcmp(lines[i].data(), line.data(), line.size()) == 0) {
        return &keys[i];
      }
    }
    return nullptr;
  }
  void add(std::string_view line, const std::string& key) {
    lines[next].assign(line);
    keys[next] = key;
    next = (next + 1) % kHeld;
  }
};

}  // namespace

std::optional<LineSummary> summarize_written_line(std::string_view line) {
  Scanner in{line.data(), line.data() + line.size()};
  if (!in.take(R"({"t":")")) return std::nullopt;
  if (in.take(R"(put",)")) return put_line(in, line);
  if (in.take(R"(hit","fpr":)")) {
    LineSummary summary;
    summary.kind = LineSummary::Kind::hit;
    if (!in.plain_string(summary.fingerprint) || !in.take(R"(,"at":)") || !in.plain_string(summary.at) ||
        !in.take('}') || !in.finish(line)) {
      return std::nullopt;
    }
    return summary;
  }
  if (in.take(R"(miss"})")) {
    if (!in.finish(line)) return std::nullopt;
    return LineSummary{};  // a miss
  }
  if (in.take(R"(schema",)")) {
    // The same document comes again on every miss: a line equal to one of
    // the last few taken has the same summary, without a second look.
    thread_local RecentSchemaLines recent;
    if (const std::string* key = recent.find(line)) {
      LineSummary summary;
      summary.kind = LineSummary::Kind::schema;
      summary.schema_key = *key;
      return summary;
    }
    auto summary = schema_line(in, line);
    if (summary) recent.add(line, summary->schema_key);
    return summary;
  }
  if (in.take(R"(counters","hits":)")) {
    LineSummary summary;
    summary.kind = LineSummary::Kind::counters;
    if (!in.count(summary.hits) || !in.take(R"(,"misses":)") || !in.count(summary.misses) || !in.take('}') ||
        !in.finish(line)) {
      return std::nullopt;
    }
    return summary;
  }
  return std::nullopt;
}

}  // namespace orvex
