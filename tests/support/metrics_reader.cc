/*
 * Turns the text of a scrape into maps of samples and types, and records the first broken rule as
 * a message. It goes through the lines once: a TYPE line sets the current family, and the samples
 * after it are judged against that family. Histogram figures are gathered per series on the way
 * and compared after the last line, when both sides are known. Reading continues after a broken
 * rule, so the maps can be filled even when the error is set.
 */
#include "support/metrics_reader.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <set>
#include <tuple>
#include <vector>

#include "util/metrics_text.h"

namespace orvex::testkit {
namespace {

std::optional<double> read_value(const std::string& text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  // The whole text must match before stod sees it, because stod skips leading blanks and stops at
  // the first character it cannot use: "12abc" would read as 12.
  static const std::regex kNumber(R"([-+]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?)");
  if (!std::regex_match(text, kNumber)) return std::nullopt;
  return std::stod(text);
}

// The labels between braces starting at text[at] (just after "{"); `at` ends
// after the "}". Nothing when they break the format.
std::optional<std::vector<std::pair<std::string, std::string>>> read_labels(const std::string& text, std::size_t& at) {
  static const std::regex kLabelName("[a-zA-Z_][a-zA-Z0-9_]*");
  std::vector<std::pair<std::string, std::string>> labels;
  while (at < text.size() && text[at] != '}') {
    // Searching for the equals sign and quote together leaves everything before them as the name,
    // so a stray blank or comma there fails the name pattern.
    const std::size_t equals = text.find("=\"", at);
    if (equals == std::string::npos) return std::nullopt;
    const std::string name = text.substr(at, equals - at);
    if (!std::regex_match(name, kLabelName)) return std::nullopt;
    std::string value;
    std::size_t i = equals + 2;
    for (; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\n') return std::nullopt;
      if (text[i] != '\\') {
        value += text[i];
        continue;
      }
      // A backslash takes the next character with it, so an escaped quote does not end the value:
      // a\"b reads as a"b.
      if (++i == text.size()) return std::nullopt;
      if (text[i] == 'n') value += '\n';
      else if (text[i] == '\\' || text[i] == '"') value += text[i];
      else return std::nullopt;
    }
    if (i == text.size()) return std::nullopt;
    labels.emplace_back(name, value);
    at = i + 1;
    // The comma is skipped before the loop looks for the brace, so a comma after the last label is
    // accepted.
    if (at < text.size() && text[at] == ',') ++at;
  }
  if (at == text.size()) return std::nullopt;
  ++at;
  return labels;
}

}  // namespace

Scrape read_scrape(const std::string& text) {
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  static const std::set<std::string> kTypes{"counter", "gauge", "histogram", "summary", "untyped"};
  Scrape scrape;
  const auto broken = [&](const std::string& why, const std::string& line) {
    // Later complaints are often consequences of the first, so only that one is kept.
    if (scrape.error.empty()) scrape.error = why + ": " + line;
  };
  if (!text.empty() && text.back() != '\n') broken("the text ends without a line feed", text);
  std::set<std::string> helped;
  std::string family;  // the family whose TYPE came last
  // Per histogram (name and labels other than le): last cumulative bucket, +Inf bucket, _count.
  std::map<std::string, std::tuple<double, std::optional<double>, std::optional<double>>> histograms;

  std::size_t start = 0;
  while (start < text.size()) {
    // Without a final line feed the search finds nothing, and the minimum makes the rest of the
    // text the last line.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      const std::size_t space = rest.find(' ');
      const std::string name = rest.substr(0, space);
      if (!std::regex_match(name, kName) || space == std::string::npos) broken("a bad HELP or TYPE line", line);
      // Position 2 holds the H of HELP or the T of TYPE. HELP leaves the current family alone,
      // only TYPE changes it.
      if (line[2] == 'H') {
        if (!helped.insert(name).second) broken("HELP twice", line);
        continue;
      }
      const std::string type = rest.substr(space + 1);
      if (!kTypes.contains(type)) broken("an unknown type", line);
      if (!scrape.types.emplace(name, type).second) broken("TYPE twice", line);
      family = name;
      continue;
    }
    if (line.starts_with("#") || line.empty()) {
      broken("a line that is neither a declaration nor a sample", line);
      continue;
    }
    std::size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
    const std::string name = line.substr(0, at);
    if (!std::regex_match(name, kName)) broken("a bad metric name", line);
    std::vector<std::pair<std::string, std::string>> labels;
    if (at < line.size() && line[at] == '{') {
      ++at;
      auto read = read_labels(line, at);
      if (!read) {
        broken("bad labels", line);
        continue;
      }
      labels = std::move(*read);
    }
    if (at >= line.size() || line[at] != ' ') {
      broken("no value", line);
      continue;
    }
    const std::string value_text = line.substr(at + 1);
    if (value_text.find(' ') != std::string::npos) broken("a timestamp or trailing text", line);
    const auto value = read_value(value_text);
    if (!value) {
      broken("a value that is not a number", line);
      continue;
    }
    const auto type = scrape.types.find(family);
    const bool histogram = type != scrape.types.end() && type->second == "histogram";
    // For family "lat" the name "lat_bucket" leaves "_bucket", which only a histogram may have.
    // Before any TYPE line the family is empty, so every sample is reported.
    const std::string suffix = name.size() > family.size() ? name.substr(family.size()) : "";
    if (!name.starts_with(family) || (name != family && !(histogram && (suffix == "_bucket" || suffix == "_sum" ||
                                                                        suffix == "_count")))) {
      broken("a sample outside the family declared last", line);
    }
    if (!helped.contains(family)) broken("a family without HELP", line);

    // Labels are escaped again, so the key has the spelling of the scrape and tests can look
    // samples up by it.
    std::string key = name;
    std::string series = family;  // the histogram's series: its labels but le
    std::optional<std::string> le;
    if (!labels.empty()) {
      key += "{";
      for (std::size_t i = 0; i < labels.size(); ++i) {
        key += (i ? "," : "") + labels[i].first + "=\"" + escape_label_value(labels[i].second) + "\"";
        // Leaving le out puts all buckets of a histogram in one series: lat_bucket{a="x",le="1"}
        // and lat_count{a="x"} both become "lat,a=x".
        if (labels[i].first == "le") le = labels[i].second;
        else series += "," + labels[i].first + "=" + labels[i].second;
      }
      key += "}";
    }
    if (!scrape.samples.emplace(key, *value).second) broken("a sample twice", line);
    if (histogram) {
      // A new entry starts with last at 0 and both optionals empty, so the first bucket is
      // compared with zero.
      auto& [last, infinite, count] = histograms[series];
      if (suffix == "_bucket") {
        if (!le || !read_value(*le)) broken("a bucket without a numeric le", line);
        // Buckets are compared in the order written: 3, 5, 5 passes and 3, 2 does not.
        if (*value < last) broken("buckets that are not cumulative", line);
        last = *value;
        if (le == "+Inf") infinite = *value;
      } else if (suffix == "_count") {
        count = *value;
      }
    }
  }
  for (const auto& [series, figures] : histograms) {
    const auto& [last, infinite, count] = figures;
    // A series that shows only some of its parts, such as a lone _sum, is reported here as well.
    if (!infinite || !count || *infinite != *count) broken("a histogram whose +Inf bucket is not its count", series);
  }
  return scrape;
}


}  // namespace orvex::testkit
