/*
 * Builds a metrics page by appending lines to MetricsText::text, so the order of the calls is the
 * order of the output: family first, then that family's samples. Sample lines all pass through
 * append_sample, which puts the labels in braces as they are; values must already be escaped, as
 * metric_label does. Histogram::observe counts an observation in a single bucket, and the running
 * totals are formed only when histogram writes them.
 */
#include "util/metrics_text.h"

#include <charconv>
#include <cmath>

namespace orvex {
namespace {

// A sample value: the shortest text that reads back as the same double.
std::string number(double value) {
  // std::to_chars would spell these inf and nan, so the format's own spellings are chosen first.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  // The longest shortest form of a double has 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

void append_sample(std::string& text, std::string_view name, std::string_view labels, const std::string& value) {
  text.append(name);
  if (!labels.empty()) text.append("{").append(labels).append("}");
  text.append(" ").append(value).append("\n");
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '"': escaped += "\\\""; break;
      case '\n': escaped += "\\n"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string metric_label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + escape_label_value(value) + "\"";
}

void Histogram::observe(double seconds) {
  // Bounds are inclusive: 0.25 stops at index 5, 0.3 goes on to index 6, and 20 passes all the
  // bounds and lands in the last slot, +Inf.
  std::size_t at = 0;
  while (at < kLatencyBuckets.size() && seconds > kLatencyBuckets[at]) ++at;
  ++in_bucket[at];
  ++count;
  sum += seconds;
}

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  text.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void MetricsText::sample(std::string_view name, std::string_view labels, std::uint64_t value) {
  append_sample(text, name, labels, std::to_string(value));
}

void MetricsText::sample(std::string_view name, std::string_view labels, std::int64_t value) {
  append_sample(text, name, labels, std::to_string(value));
}

void MetricsText::sample(std::string_view name, std::string_view labels, double value) {
  append_sample(text, name, labels, number(value));
}

void MetricsText::histogram(std::string_view name, std::string_view labels, const Histogram& histogram) {
  const std::string bucket = std::string(name) + "_bucket";
  const std::string before = labels.empty() ? "" : std::string(labels) + ",";
  // Running total: per-bucket counts 2, 0, 3 are written as 2, 2, 5. The +Inf line equals count,
  // because observe raises both together.
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < histogram.in_bucket.size(); ++i) {
    below += histogram.in_bucket[i];
    const std::string bound = i < kLatencyBuckets.size() ? number(kLatencyBuckets[i]) : "+Inf";
    append_sample(text, bucket, before + "le=\"" + bound + "\"", std::to_string(below));
  }
  sample(std::string(name) + "_sum", labels, histogram.sum);
  sample(std::string(name) + "_count", labels, histogram.count);
}

}  // namespace orvex
