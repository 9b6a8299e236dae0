// Deleting decisions from the shared tier, so that a decision forgotten on
// one machine is not brought back from the tier by another.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "shared/settings.h"

namespace orvex {

// Deletes the decision keys of these fingerprints in one round trip (within
// the settings' time-out, at least 10 s per batch); returns how many the tier
// held, or the address and what went wrong.
std::expected<std::uint64_t, std::string> delete_shared_decisions(const SharedSettings& settings,
                                                                  std::span<const std::string> fingerprints);

}  // namespace orvex
