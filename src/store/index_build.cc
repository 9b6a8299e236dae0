/*
 * Builds a whole index from the lines of a log, and applies single lines to an existing one.
 * note() must see the lines in file order; it spreads puts, hits and forgets over buckets by the
 * first two fingerprint bytes. write_to() then sorts one bucket at a time, folds each
 * fingerprint's events into at most one record, and ends with schemas, tallies and history.
 * apply_line() does the same folding for one line by reading and changing the rows in the
 * transaction, so the two paths must keep the same rules.
 */
#include "store/index_build.h"

#include <algorithm>
#include <cstring>

#include "store/history.h"

namespace orvex {
namespace {

// One bucket for each value of the top 16 bits of Event::order, so this must agree with the shift
// by 48 in note(). A fingerprint starting with "ab" (0x61, 0x62) goes to bucket 24930.
constexpr std::size_t kBuckets = 1 << 16;
constexpr std::size_t kEventBlock = 256;
constexpr std::size_t kTextBlock = 16 << 10;

// Bytes `from` to `from + 7` of the text as a big-endian number, zero-padded:
// numbers compare as the bytes do.
std::uint64_t bytes_at(std::string_view text, std::size_t from) {
  // Both paths give the same number for the same bytes; "ab" alone becomes 0x6162000000000000.
  // Padding makes "ab" equal to "ab" followed by a zero byte, so equal numbers do not prove equal
  // texts.
  if (text.size() >= from + 8) {
    std::uint64_t value = 0;
    std::memcpy(&value, text.data() + from, 8);
    return __builtin_bswap64(value);
  }
  unsigned char eight[8] = {};
  if (text.size() > from) std::memcpy(eight, text.data() + from, std::min<std::size_t>(8, text.size() - from));
  std::uint64_t value = 0;
  for (const unsigned char byte : eight) value = value << 8 | byte;
  return value;
}

}  // namespace

const char* IndexBuild::Bucket::keep(std::string_view piece) {
  // The rest of the current block is given up and a new one started; a 20000-byte piece gets a
  // block of exactly its size. Blocks are never resized, so pointers handed out earlier stay valid
  // as long as the bucket.
  if (piece.size() > text_left) {
    const std::size_t size = std::max(kTextBlock, piece.size());
    text.push_back(std::make_unique_for_overwrite<char[]>(size));
    text_at = text.back().get();
    text_left = size;
  }
  char* kept = text_at;
  if (piece.empty()) return kept;  // (an empty fingerprint may come first, before any block)
  std::memcpy(kept, piece.data(), piece.size());
  text_at += piece.size();
  text_left -= piece.size();
  return kept;
}

IndexBuild::IndexBuild() : buckets_(kBuckets) {}

std::uint32_t IndexBuild::schema_number(std::string_view schema_id) {
  // Lines of one schema id tend to come in runs.
  if (!schema_ids_.empty() && schema_id == *schema_ids_[last_schema_]) return last_schema_;
  auto found = schema_numbers_.find(schema_id);
  if (found == schema_numbers_.end()) {
    // The number is the position in schema_ids_, which write_to() also uses to index its totals.
    schema_ids_.push_back(std::make_unique<std::string>(schema_id));
    found = schema_numbers_.emplace(*schema_ids_.back(), static_cast<std::uint32_t>(schema_ids_.size() - 1)).first;
  }
  last_schema_ = found->second;
  return last_schema_;
}

void IndexBuild::note(const LineSummary& line, LogPlace place) {
  if (line.kind == LineSummary::Kind::schema) {
    // A later line for the same key replaces the earlier place, as replay would.
    schemas_.insert_or_assign(line.schema_key, place);
    return;
  }
  if (line.kind == LineSummary::Kind::miss) {
    ++undated_misses_;  // dated by the next dated line
    return;
  }
  if (line.kind != LineSummary::Kind::put && line.kind != LineSummary::Kind::hit &&
      line.kind != LineSummary::Kind::forget) {
    return;  // totals only
  }
  Event event;
  // The first 16 bytes are kept as two numbers so that sorting can compare integers before it
  // touches the text.
  event.order = bytes_at(line.fingerprint, 0);
  event.order2 = bytes_at(line.fingerprint, 8);
  event.offset = place.offset;
  std::unique_ptr<Bucket>& bucket = buckets_[event.order >> 48];
  if (!bucket) bucket = std::make_unique<Bucket>();
  event.fingerprint = bucket->keep(line.fingerprint);
  event.fingerprint_size = static_cast<std::uint32_t>(line.fingerprint.size());
  std::string_view time;
  if (line.kind == LineSummary::Kind::put) {
    event.put = true;
    event.length = place.length;
    event.schema = schema_number(line.schema_id);
    event.hits = line.record_hits;
    // For a put, the time is the last hit its record already carries, if it has one; created_at
    // serves only to find the hour.
    event.has_time = line.has_last_hit;
    if (line.has_last_hit) time = line.last_hit_at;
  } else if (line.kind == LineSummary::Kind::forget) {
    event.forget = true;
  } else {
    event.has_time = true;
    time = line.at;
  }
  if (const auto hour = hour_of_time(line.kind == LineSummary::Kind::put ? line.created_at : line.at)) {
    event.hour = *hour;
    date_misses(*hour);
    // Every dated put counts in the history, even if its record is later replaced or forgotten.
    // Hits wait for write_bucket(), because only the sorted events tell which record, and so which
    // schema, they belong to.
    if (event.put) ++named_hours_[{*hour, event.schema}].puts;
  }
  if (event.has_time) {
    event.time = bucket->keep(time);
    event.time_size = static_cast<std::uint32_t>(time.size());
  }
  // Event 256 finds 256 % 256 == 0 and opens the second block at slot 0; earlier events are not
  // moved.
  if (bucket->count % kEventBlock == 0) bucket->events.push_back(std::make_unique_for_overwrite<Event[]>(kEventBlock));
  bucket->events.back()[bucket->count % kEventBlock] = event;
  ++bucket->count;
}

std::optional<std::int64_t> IndexBuild::hour_of_time(std::string_view time) {
  if (time.size() < sizeof last_hour_text_) return std::nullopt;
  // The calendar work is repeated only when the leading text changes. A text that could not be
  // read is remembered too, as an empty result.
  if (!hour_text_known_ || std::memcmp(time.data(), last_hour_text_, sizeof last_hour_text_) != 0) {
    std::memcpy(last_hour_text_, time.data(), sizeof last_hour_text_);
    hour_text_known_ = true;
    last_hour_of_ = hour_of(time.substr(0, sizeof last_hour_text_));
  }
  return last_hour_of_;
}

void IndexBuild::write_bucket(const Bucket& bucket, LedgerIndex::Txn& txn, std::vector<SchemaTotals>& totals) {
  const auto fingerprint = [](const Event& event) { return std::string_view(event.fingerprint, event.fingerprint_size); };
  sorted_.clear();
  for (std::size_t at = 0; at < bucket.count; at += kEventBlock) {
    const Event* block = bucket.events[at / kEventBlock].get();
    // The last block may be partly filled: 300 events give 256 and then 44.
    sorted_.insert(sorted_.end(), block, block + std::min(kEventBlock, bucket.count - at));
  }
  std::sort(sorted_.begin(), sorted_.end(), [&](const Event& a, const Event& b) {
    if (a.order != b.order) return a.order < b.order;
    if (a.order2 != b.order2) return a.order2 < b.order2;
    // Needed for fingerprints longer than 16 bytes and for those that differ only in the zero
    // padding. The offset then puts one fingerprint's lines back in file order, which the fold
    // below depends on.
    if (const int by_key = fingerprint(a).compare(fingerprint(b)); by_key != 0) return by_key < 0;
    return a.offset < b.offset;
  });
  const auto same_key = [&](const Event& a, const Event& b) {
    return a.order == b.order && a.order2 == b.order2 && fingerprint(a) == fingerprint(b);
  };
  IndexedRecord record;
  const std::vector<Event>& events = sorted_;
  // Stops early once the transaction has failed; nothing is returned, so the caller has to ask the
  // transaction.
  for (std::size_t at = 0; at < events.size() && txn.ok();) {
    // One fingerprint's lines in file order: a put starts the record afresh,
    // a hit counts only on a record put before it.
    const Event& first = events[at];
    const Event* latest_put = nullptr;
    const Event* latest_hit = nullptr;
    std::uint64_t hits = 0;
    for (; at < events.size() && same_key(events[at], first); ++at) {
      const Event& event = events[at];
      if (event.put) {
        latest_put = &event;
        // A put replaces the count rather than adding to it: a put carrying 5 hits and two hit
        // lines make 7, and a further put carrying 0 makes it 0 again.
        hits = event.hits;
        latest_hit = nullptr;
      } else if (event.forget) {
        latest_put = nullptr;  // what was put before is gone
        latest_hit = nullptr;
      } else if (latest_put != nullptr) {
        ++hits;
        latest_hit = &event;
        if (event.hour != kUndated) ++named_hours_[{event.hour, latest_put->schema}].hits;
      } else if (event.hour != kUndated) {
        ++unnamed_hours_[event.hour].hits;  // counted in the totals, on no record
      }
    }
    // Fingerprints that were only hit, or whose last put was forgotten, get no row.
    if (latest_put == nullptr) continue;
    record.line = LogPlace{latest_put->offset, latest_put->length};
    record.hits = hits;
    const Event* timed = latest_hit != nullptr ? latest_hit : latest_put;
    if (timed->has_time) {
      if (!record.last_hit_at) record.last_hit_at.emplace();
      record.last_hit_at->assign(timed->time, timed->time_size);  // keeps its buffer from record to record
    } else {
      record.last_hit_at.reset();
    }
    record.schema_id.assign(*schema_ids_[latest_put->schema]);
    // Records arrive here in ascending byte order of fingerprint, since buckets are visited in
    // order and each is sorted.
    txn.append_record(fingerprint(first), record);
    ++totals[latest_put->schema].decisions;
    totals[latest_put->schema].hits += hits;
  }
}

void IndexBuild::write_to(LedgerIndex::Txn& txn) {
  std::vector<SchemaTotals> totals(schema_ids_.size());
  for (std::unique_ptr<Bucket>& bucket : buckets_) {
    if (!bucket) continue;
    write_bucket(*bucket, txn, totals);
    // Frees the events and their text as soon as they are written, so memory shrinks as the index
    // grows; the build cannot be written a second time.
    bucket.reset();
  }
  for (const auto& [key, place] : schemas_) txn.append_schema(key, place);
  std::map<std::string_view, SchemaTotals> tallies;
  for (std::size_t i = 0; i < totals.size(); ++i) {
    // A schema id whose records were all replaced under another id or forgotten gets no tally.
    if (totals[i].decisions > 0) tallies.emplace(*schema_ids_[i], totals[i]);
  }
  for (const auto& [id, sum] : tallies) txn.append_tally(id, sum);
  // Must follow the buckets, because write_bucket() is still adding hits to the hour counts.
  write_history(txn);
}

void IndexBuild::date_misses(std::int64_t hour) {
  // With a put in hour 10, two misses and then a hit in hour 12, both misses are counted in hour
  // 12.
  if (undated_misses_ > 0) unnamed_hours_[hour].misses += undated_misses_;
  undated_misses_ = 0;
  last_hour_ = hour;
}

void IndexBuild::write_history(LedgerIndex::Txn& txn) {
  // Misses after the last dated line belong to its hour; with none at all, to now.
  if (undated_misses_ > 0) date_misses(last_hour_ != kUndated ? last_hour_ : current_hour());
  for (const auto& [hour, counts] : unnamed_hours_) txn.add_to_history(hour, "", counts);
  for (const auto& [key, counts] : named_hours_) txn.add_to_history(key.first, *schema_ids_[key.second], counts);
  named_hours_.clear();
  unnamed_hours_.clear();
}

namespace {

// What one line adds to the history, as a whole build dates it; a miss is
// dated now, as it is counted.
// (A hit goes in with the schema of the record it hit, in apply_line; other
// kinds of line add nothing.)
void add_line_to_history(LedgerIndex::Txn& txn, const LineSummary& line) {
  if (line.kind == LineSummary::Kind::put) {
    // The counts stand in the order hits, misses, puts.
    if (const auto hour = hour_of(line.created_at)) txn.add_to_history(*hour, line.schema_id, HourCounts{0, 0, 1});
  } else if (line.kind == LineSummary::Kind::miss) {
    txn.add_to_history(current_hour(), "", HourCounts{0, 1, 0});
  }
}

void add_hit_to_history(LedgerIndex::Txn& txn, const LineSummary& line, std::string_view schema_id) {
  if (const auto hour = hour_of(line.at)) txn.add_to_history(*hour, schema_id, HourCounts{1, 0, 0});
}

}  // namespace

// Counts one accepted line in the totals, as replay counts it.
void count_line(IndexCoverage& coverage, const LineSummary& line) {
  ++coverage.ops;
  switch (line.kind) {
    case LineSummary::Kind::hit:
      ++coverage.hits;
      break;
    case LineSummary::Kind::miss:
      ++coverage.misses;
      break;
    case LineSummary::Kind::counters:
      // A counters line sets the totals instead of adding: after 3 hits, a line saying 40 gives
      // 40, and the next hit 41.
      coverage.hits = line.hits;
      coverage.misses = line.misses;
      break;
    case LineSummary::Kind::put:
    case LineSummary::Kind::schema:
    case LineSummary::Kind::forget:
      break;
  }
}

// Applies one accepted line at `place` to the index, as replay applies it.
void apply_line(LedgerIndex::Txn& txn, IndexCoverage& coverage, const LineSummary& line, LogPlace place,
                bool into_history) {
  count_line(coverage, line);
  if (into_history) add_line_to_history(txn, line);
  switch (line.kind) {
    case LineSummary::Kind::put: {
      // The old record must be read before it is overwritten, to take its share out of its own
      // schema's tally. Replacing one with 4 hits by one with 0 under the same id leaves the
      // decisions unchanged and lowers the hits by 4.
      if (auto old = txn.record(line.fingerprint)) {
        txn.add_to_tally(old->schema_id, -1, -static_cast<std::int64_t>(old->hits));
      }
      IndexedRecord record;
      record.line = place;
      record.hits = line.record_hits;
      if (line.has_last_hit) record.last_hit_at = std::string(line.last_hit_at);
      record.schema_id = std::string(line.schema_id);
      txn.put_record(line.fingerprint, record);
      txn.add_to_tally(record.schema_id, 1, static_cast<std::int64_t>(record.hits));
      break;
    }
    case LineSummary::Kind::schema:
      txn.put_schema(line.schema_key, place);
      break;
    case LineSummary::Kind::hit:
      // A hit on an unknown fingerprint still counts in the totals and, when asked for, in the
      // history under no schema, as in write_bucket().
      if (auto record = txn.record(line.fingerprint)) {
        ++record->hits;
        record->last_hit_at = std::string(line.at);
        txn.update_record(line.fingerprint, *record);
        txn.add_to_tally(record->schema_id, 0, 1);
        if (into_history) add_hit_to_history(txn, line, record->schema_id);
      } else if (into_history) {
        add_hit_to_history(txn, line, "");
      }
      break;
    case LineSummary::Kind::forget:
      // Read first, since the tally needs the schema id and hits of the record being removed;
      // forgetting an unknown fingerprint changes no row.
      if (auto record = txn.record(line.fingerprint)) {
        txn.remove_record(line.fingerprint);
        txn.add_to_tally(record->schema_id, -1, -static_cast<std::int64_t>(record->hits));
      }
      break;
    case LineSummary::Kind::miss:
    case LineSummary::Kind::counters:
      break;
  }
}

}  // namespace orvex
