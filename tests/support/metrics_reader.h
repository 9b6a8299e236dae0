// A strict reader of the Prometheus text format (0.0.4), as far as the
// servers' scrapes use it, for the tests of GET /metrics.
#pragma once

#include <cmath>
#include <map>
#include <string>

namespace orvex::testkit {

struct Scrape {
  std::map<std::string, double> samples;  // name{labels as written} → value
  std::map<std::string, std::string> types;
  std::string error;  // the first rule broken; empty when none

  // A sample's value; NaN when the scrape has no such sample.
  double operator()(const std::string& key) const {
    const auto found = samples.find(key);
    return found == samples.end() ? std::nan("") : found->second;
  }
};

// Reads a scrape: HELP and TYPE once per family and before its samples, every
// sample of a declared family, label values with only the three escapes,
// numbers a scraper reads, no timestamps, no sample twice, and each
// histogram's buckets cumulative up to a +Inf bucket equal to its _count.
Scrape read_scrape(const std::string& text);

}  // namespace orvex::testkit
