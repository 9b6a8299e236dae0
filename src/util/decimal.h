// Doubles as decimal text: the one place that turns a double into digits.
#pragma once

#include <string>

namespace orvex {

// The shortest decimal digits that read back as the same double: the value
// is 0.d1d2…dk × 10^exponent, with no trailing zero in the digits.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
};

// The shortest digits of a finite, non-zero magnitude (the sign is ignored).
ShortestDigits shortest_digits(double value);

// The shortest decimal that reads back as the same double, in plain
// positional form (never an exponent: 1e25 is 10000000000000000000000000,
// 1e-7 is 0.0000001) and without a decimal point for whole numbers. Zero is
// "0" ("-0" for negative zero); a value that is not finite is "inf", "-inf"
// or "nan".
std::string positional_decimal(double value);

// Rounded to `places` digits after the point, always in positional form
// (12.345 with 2 places is "12.35" or "12.34", as the double lies).
std::string fixed_decimal(double value, int places);

}  // namespace orvex
