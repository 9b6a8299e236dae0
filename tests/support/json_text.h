// Parsing JSON written inside a test, failing the test when it does not parse.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "util/json.h"

namespace orvex::testkit {

inline Json parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

}  // namespace orvex::testkit
