// The Prometheus text format, version 0.0.4, as the servers' GET /metrics
// write it: families with their HELP and TYPE lines, samples, histograms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

// The Content-Type of a scrape.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format writes it between double quotes: backslash,
// double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

// `name="value"`, the value escaped.
std::string metric_label(std::string_view name, std::string_view value);

// Upper bounds, in seconds, of the latency histograms' buckets (+Inf follows).
inline constexpr std::array<double, 11> kLatencyBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1,    2.5,   5,    10};

// Counts of observations per bucket (not cumulative), their number and sum.
struct Histogram {
  std::array<std::uint64_t, kLatencyBuckets.size() + 1> in_bucket{};
  std::uint64_t count = 0;
  double sum = 0;
  void observe(double seconds);
};

// Builds a scrape: each family's HELP and TYPE lines, then its samples.
struct MetricsText {
  std::string text;

  void family(std::string_view name, std::string_view type, std::string_view help);
  // `labels` is the inside of the braces (metric_label, joined by ","); empty for none.
  void sample(std::string_view name, std::string_view labels, std::uint64_t value);
  void sample(std::string_view name, std::string_view labels, std::int64_t value);
  void sample(std::string_view name, std::string_view labels, double value);
  // The cumulative buckets, the sum and the count.
  void histogram(std::string_view name, std::string_view labels, const Histogram& histogram);
};

}  // namespace orvex
