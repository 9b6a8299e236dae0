/*
 * Walks two JSON values side by side and returns the first place where they part. Objects and
 * arrays are descended into; other pairs, including values of different kinds, are compared by
 * canonical text. The path grows on the way down, and the first result found ends the walk.
 */
#include "canon/difference.h"

#include <algorithm>
#include <vector>

#include "canon/canon.h"
#include "canon/unicode_text.h"

namespace orvex {
namespace {

std::string member_path(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "." + name;
}

std::optional<StateDifference> differ(const Json& a, const Json& b, const std::string& path) {
  if (a.is_object() && b.is_object()) {
    // Member names in the canonical writer's order (UTF-16 code units).
    std::vector<std::string> names;
    for (const auto& [name, value] : a.items()) names.push_back(name);
    // Only names missing from the first object are added, so a shared name is visited once.
    for (const auto& [name, value] : b.items()) {
      if (!a.contains(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), canon_detail::utf16_less);
    for (const std::string& name : names) {
      const std::string at = member_path(path, name);
      const auto in_a = a.find(name);
      const auto in_b = b.find(name);
      // Each name came from at least one side, so when one lookup fails the other iterator can be
      // dereferenced.
      if (in_a == a.end()) return StateDifference{at, std::nullopt, canonical_json(*in_b)};
      if (in_b == b.end()) return StateDifference{at, canonical_json(*in_a), std::nullopt};
      if (auto inner = differ(*in_a, *in_b, at)) return inner;
    }
    return std::nullopt;
  }
  if (a.is_array() && b.is_array()) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
      if (auto inner = differ(a[i], b[i], path + "[" + std::to_string(i) + "]")) return inner;
    }
    // The shared elements matched, so the first extra one is the difference: [1,2] against [1,2,3]
    // gives path "[2]", nothing first and "3" second.
    if (a.size() == b.size()) return std::nullopt;
    const std::string at = path + "[" + std::to_string(common) + "]";
    if (a.size() > common) return StateDifference{at, canonical_json(a[common]), std::nullopt};
    return StateDifference{at, std::nullopt, canonical_json(b[common])};
  }
  std::string text_a = canonical_json(a);
  std::string text_b = canonical_json(b);
  if (text_a == text_b) return std::nullopt;
  return StateDifference{path, std::move(text_a), std::move(text_b)};
}

}  // namespace

std::optional<StateDifference> first_difference(const Json& first, const Json& second) {
  return differ(first, second, "");
}

}  // namespace orvex
