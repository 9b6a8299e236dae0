// Filling an emptied index from a whole log in one pass. Put and hit lines are
// only noted while the log is read (the fingerprint, where the line lies, its
// few figures), sorted into buckets by the fingerprint's first two bytes; then
// each bucket in turn is sorted and folded, each record being its latest put
// line plus the hit lines after it, exactly as replaying the lines one by one
// into the index would leave it. So the index is written once per record, in
// key order (appends at the right edge of its B-tree), in the caller's one
// transaction, instead of once per line at random places; and the sorting
// works on one bucket at a time, which fits in the processor's cache.
//
// Memory: a few dozen bytes per put and hit line, plus their fingerprints and
// hit times; the lines themselves are not kept.
//
// Threads: an IndexBuild belongs to the thread that made it; count_line and
// apply_line work on what the caller owns (the rewrite thread applies lines
// to its own transactions with them).
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/ledger_index.h"
#include "store/replay_line.h"

namespace orvex {

class IndexBuild {
 public:
  IndexBuild();
  // Notes one accepted line at `place`, in file order. The summary's texts
  // are copied where they must outlive it.
  void note(const LineSummary& line, LogPlace place);
  // Folds what was noted and writes every record, schema place and tally
  // into the transaction, which must hold an emptied index. Failures stick
  // in the transaction, as with its other writes. Frees what was noted.
  void write_to(LedgerIndex::Txn& txn);

 private:
  struct Event {
    std::uint64_t order = 0;   // the fingerprint's bytes 0-7, big-endian, zero-padded
    std::uint64_t order2 = 0;  // its bytes 8-15: most comparisons end with these two
    std::uint64_t offset = 0;  // of the line; file order
    std::uint64_t hits = 0;    // a put's own hits
    const char* fingerprint = nullptr;  // kept in the bucket's text
    const char* time = nullptr;         // a put's last_hit_at or a hit's time, kept likewise
    std::uint32_t fingerprint_size = 0;
    std::uint32_t time_size = 0;
    std::uint32_t length = 0;  // a put's line length
    std::uint32_t schema = 0;  // a put's schema id, by number (schema_ids_)
    std::int64_t hour = kUndated;  // a hit's hour, a put's created_at hour (store/history.h)
    bool put = false;
    bool forget = false;       // a forget line: the record put before it is gone
    bool has_time = false;     // a put's last_hit_at is a text (a hit always has its time)
  };
  // The events of the fingerprints that start with the same two bytes, in
  // blocks that never move (so noting one copies nothing already noted).
  struct Bucket {
    std::vector<std::unique_ptr<Event[]>> events;
    std::size_t count = 0;
    std::vector<std::unique_ptr<char[]>> text;
    std::size_t text_left = 0;
    char* text_at = nullptr;
    const char* keep(std::string_view piece);
  };

  std::uint32_t schema_number(std::string_view schema_id);
  void write_bucket(const Bucket& bucket, LedgerIndex::Txn& txn, std::vector<SchemaTotals>& totals);

  std::vector<std::unique_ptr<Bucket>> buckets_;
  std::vector<std::unique_ptr<std::string>> schema_ids_;
  std::unordered_map<std::string_view, std::uint32_t> schema_numbers_;  // views into schema_ids_
  std::uint32_t last_schema_ = 0;
  std::map<std::string, LogPlace> schemas_;
  std::vector<Event> sorted_;  // one bucket's events at a time, for sorting
  // The history (store/history.h): by hour and schema number, and by hour
  // for what names no schema (misses, hits on no record).
  static constexpr std::int64_t kUndated = INT64_MIN;
  void date_misses(std::int64_t hour);
  void write_history(LedgerIndex::Txn& txn);
  std::map<std::pair<std::int64_t, std::uint32_t>, HourCounts> named_hours_;
  std::map<std::int64_t, HourCounts> unnamed_hours_;
  // hour_of for a line's time, remembered for the last date and hour met (a
  // log's times come in runs of the same hour), as schema_number remembers
  // the last schema id.
  std::optional<std::int64_t> hour_of_time(std::string_view time);
  char last_hour_text_[14] = {};  // "YYYY-MM-DDTHH:", all of a time that hour_of reads
  bool hour_text_known_ = false;
  std::optional<std::int64_t> last_hour_of_;
  std::uint64_t undated_misses_ = 0;
  std::int64_t last_hour_ = kUndated;
};

// Counts one accepted line in the totals, as replay counts it.
void count_line(IndexCoverage& coverage, const LineSummary& line);
// Applies one accepted line at `place` to the index, as replay applies it
// (the catch-up of a few lines, where a whole build would cost more).
// With `into_history`, for a line counted for the first time, it is added to
// the history too (a miss at the current hour).
void apply_line(LedgerIndex::Txn& txn, IndexCoverage& coverage, const LineSummary& line, LogPlace place,
                bool into_history = false);

}  // namespace orvex
