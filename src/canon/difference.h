// Where two redacted states first differ, walking them in the order of their
// canonical text: the question behind "why did these two miss each other?".
#pragma once

#include <optional>
#include <string>

#include "util/json.h"

namespace orvex {

struct StateDifference {
  // Dotted member path, with "[i]" for array elements; "" for the states themselves.
  std::string path;
  // The canonical text of each side there; nothing where a member is on one side only.
  std::optional<std::string> first;
  std::optional<std::string> second;
};

// Nothing when both have the same canonical text.
std::optional<StateDifference> first_difference(const Json& first, const Json& second);

}  // namespace orvex
