#include "store/stats.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "util/env.h"

namespace orvex {
namespace {

constexpr double kDefaultCostPerHit = 0.0002;
constexpr std::size_t kTopSchemas = 8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// Whether the whole text is a plain decimal number: an optional sign, digits
// with an optional fraction (at least one digit in all), and an optional
// exponent. No spaces, no "inf" or "nan", no hexadecimal.
bool is_decimal_number(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t integer_end = skip_digits(text, at);
  std::size_t digits = integer_end - at;
  at = integer_end;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction_end = skip_digits(text, at + 1);
    digits += fraction_end - (at + 1);
    at = fraction_end;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exponent_end = skip_digits(text, at);
    if (exponent_end == at) return false;
    at = exponent_end;
  }
  return at == text.size();
}

// The number the text spells, when it is a plain decimal number that a
// 64-bit float can hold.
std::optional<double> parse_decimal(std::string_view text) {
  if (!is_decimal_number(text)) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double cost_per_hit() {
  const std::optional<std::string> text = env("ORVEX_COST_PER_HIT_USD");
  if (!text) return kDefaultCostPerHit;
  return parse_decimal(*text).value_or(kDefaultCostPerHit);
}

}  // namespace

LedgerStats stats(const Ledger& ledger) {
  LedgerStats s;
  for (auto& [id, totals] : ledger.schema_tallies()) s.top.push_back(SchemaTally{std::move(id), totals.decisions, totals.hits});
  // Most hits first; ties by schema id, so the same ledger always prints the same way.
  std::stable_sort(s.top.begin(), s.top.end(), [](const SchemaTally& a, const SchemaTally& b) {
    return a.hits != b.hits ? a.hits > b.hits : a.schema_id < b.schema_id;
  });
  if (s.top.size() > kTopSchemas) s.top.resize(kTopSchemas);

  s.decisions = ledger.record_count();
  s.schemas = ledger.schema_count();
  s.hits = ledger.hits();
  s.misses = ledger.misses();
  if (s.hits != 0 || s.misses != 0) {
    s.hit_rate = static_cast<double>(s.hits) / (static_cast<double>(s.hits) + static_cast<double>(s.misses));
  }
  s.est_saved_usd = cost_per_hit() * static_cast<double>(s.hits);
  return s;
}

}  // namespace orvex
