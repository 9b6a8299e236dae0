/*
 * Gathers lines in memory and writes them out in blocks, so a line's place counts the bytes
 * written plus those still pending. whole_ remembers a failed write: later flushes write nothing,
 * though written_ still advances. Callers can therefore rely on the places only when finish()
 * succeeds.
 */
#include "store/compact_writer.h"

#include <fcntl.h>

#include "store/rewrite_rule.h"

namespace orvex {
namespace {

// With send_as_written, data is handed to the disk in steps of this size.
constexpr std::uint64_t kSendEvery = 8 << 20;

}  // namespace

CompactWriter::CompactWriter(const FileOps& files, int fd, std::uint64_t at, bool send_as_written)
    : files_(files), fd_(fd), written_(at), send_as_written_(send_as_written), sent_(at), settled_(at) {}

LogPlace CompactWriter::emit(std::string_view line) {
  const LogPlace place{size(), static_cast<std::uint32_t>(line.size())};
  pending_ += line;
  pending_ += '\n';
  ++lines_;
  if (pending_.size() >= kWriteBlock) flush();
  return place;
}

bool CompactWriter::flush() {
  whole_ = whole_ && write_to_log(files_, fd_, pending_) == pending_.size();
  written_ += pending_.size();
  pending_.clear();
  // Each step starts writeback of the newest range and waits for the one before, which limits how
  // much unwritten data can pile up.
  if (send_as_written_ && written_ - sent_ >= kSendEvery) {
    ::sync_file_range(fd_, static_cast<off64_t>(sent_), static_cast<off64_t>(written_ - sent_), SYNC_FILE_RANGE_WRITE);
    if (sent_ > settled_) {
      ::sync_file_range(fd_, static_cast<off64_t>(settled_), static_cast<off64_t>(sent_ - settled_),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    settled_ = sent_;
    sent_ = written_;
  }
  return whole_;
}

bool CompactWriter::finish() { return flush() && files_.fsync(fd_) == 0; }

}  // namespace orvex
