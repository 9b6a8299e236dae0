#include "util/decimal.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace orvex {

ShortestDigits shortest_digits(double value) {
  // Shortest round-trip digits in scientific form: d[.ddd]e(+|-)xx.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  ShortestDigits shortest;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') shortest.digits += c;
  }
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  shortest.exponent = exponent + 1;
  return shortest;
}

std::string positional_decimal(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  const auto [digits, n] = shortest_digits(value);
  const int k = static_cast<int>(digits.size());
  std::string text = value < 0 ? "-" : "";
  if (n >= k) {  // a whole number: the digits, then zeros
    text += digits;
    text.append(static_cast<std::size_t>(n - k), '0');
  } else if (n > 0) {  // the point falls inside the digits
    text.append(digits, 0, static_cast<std::size_t>(n));
    text += '.';
    text.append(digits, static_cast<std::size_t>(n));
  } else {  // below one: zeros after the point, then the digits
    text += "0.";
    text.append(static_cast<std::size_t>(-n), '0');
    text += digits;
  }
  return text;
}

std::string fixed_decimal(double value, int places) {
  char buffer[512];  // enough for any double in positional form
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, places);
  return error == std::errc{} ? std::string(buffer, end) : std::string("?");
}

}  // namespace orvex
