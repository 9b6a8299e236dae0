// How many decisions this data directory took from the shared tier: a small
// counter file, <data dir>/shared-hits, holding the count in decimal. Several
// processes may count at once (each takes an exclusive lock for its update).
// Like the ledger, it never fails: a counter that cannot be written stays as it was.
#pragma once

#include <cstdint>
#include <filesystem>

namespace orvex {

// Adds one to the count.
void count_shared_hit(const std::filesystem::path& data_dir);
// Adds `hits` to the count in one update.
void count_shared_hits(const std::filesystem::path& data_dir, std::uint64_t hits);

// The count; 0 when the file is missing or unreadable.
std::uint64_t shared_hits(const std::filesystem::path& data_dir);

}  // namespace orvex
