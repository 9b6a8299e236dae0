// The one writer of a compacted ledger.log, for the rewrite within a change
// and the one beside the server alike: lines go out in blocks (a rewrite
// never holds a second copy of the ledger in memory), each line's place in
// the new file comes back for its index entry, and finish() makes the file
// durable, which must happen before anyone renames it over ledger.log.
//
// Threads: a writer belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/file_ops.h"
#include "store/log_file.h"

namespace orvex {

class CompactWriter {
 public:
  // Writes to `fd` from offset `at` on (the file holds that much already).
  // With `send_as_written`, written data goes to the disk a few MB behind the
  // writer rather than all at the final flush: a flush of hundreds of MB at
  // once holds up the file system's journal, and with it every append to
  // ledger.log meanwhile (stalls of a second at 1 000 000 decisions).
  CompactWriter(const FileOps& files, int fd, std::uint64_t at = 0, bool send_as_written = false);

  // Adds one line (without its line feed); gives where it lies in the file.
  LogPlace emit(std::string_view line);
  // Writes what is buffered; false once any write fell short.
  bool flush();
  // Flushes and syncs the file to stable storage; false when any of it failed.
  bool finish();

  std::uint64_t size() const { return written_ + pending_.size(); }  // of the file, once flushed
  std::uint64_t lines() const { return lines_; }                     // emitted by this writer
  bool whole() const { return whole_; }

 private:
  FileOps files_;
  int fd_;
  std::string pending_;
  std::uint64_t written_;
  std::uint64_t lines_ = 0;
  bool whole_ = true;
  bool send_as_written_;
  std::uint64_t sent_;     // handed to the disk up to here...
  std::uint64_t settled_;  // ...and known to be on it up to here
};

}  // namespace orvex
