// When ledger.log is rewritten, and how its new form is written: the one
// place these figures live, for every writer of a compacted log.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex {

// A ledger is rewritten only with at least this many live entries (records
// plus schema documents), so small ledgers are not rewritten on every change...
inline constexpr std::uint64_t kMinLiveForRewrite = 32;
// ...and only once its file holds more than this many lines per live entry.
inline constexpr std::uint64_t kRewriteFactor = 2;

inline bool rewrite_due(std::uint64_t live, std::uint64_t lines) {
  return live >= kMinLiveForRewrite && lines > kRewriteFactor * live;
}

// A rewrite writes its new file in blocks of this size, so it never holds a
// second copy of the ledger in memory.
inline constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

}  // namespace orvex
