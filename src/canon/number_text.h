// Numbers in the canonical text. Private to the canon module.
#pragma once

#include <string>

namespace orvex::canon_detail {

// Appends a double in the ECMAScript Number-to-String form (radix 10): the
// shortest digits that read back as the same value, plain notation for
// decimal exponents from -6 to 21, exponent form ("1e+21", "1.5e-7")
// otherwise. Zero of either sign is "0"; a value that is not finite is "null".
void append_ecmascript_number(double value, std::string& out);

}  // namespace orvex::canon_detail
