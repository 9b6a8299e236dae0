/*
 * Writes a double by placing the decimal point among its shortest digits, according to the
 * exponent n.
 */
#include "canon/number_text.h"

#include <cmath>
#include <cstdlib>

#include "util/decimal.h"

namespace orvex::canon_detail {

void append_ecmascript_number(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {  // also negative zero
    out += '0';
    return;
  }
  if (value < 0) {
    out += '-';
    // The sign is already written, so the digits are taken from a positive value.
    value = -value;
  }
  const auto [digits, n] = shortest_digits(value);
  // The value is 0.d1...dk times ten to the n.
  const int k = static_cast<int>(digits.size());
  // 150 has digits "15" and n = 3, so one zero follows.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    // 0.0015 has n = -2: two zeros, then "15".
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // 1.5e-7 has n = -6, and the printed exponent is n - 1 because one digit precedes the point.
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

}  // namespace orvex::canon_detail
