// The open ledger of one data directory: every cached decision and registered
// schema document, with ledger.log as the one source of truth, kept in step
// with it by appending one line per change.
//
// It answers through the index beside the log (store/indexed_ledger.h), so
// opening and looking up cost the same at any size. Where the index cannot be
// used (it cannot be created, the disk is full, it does not match the log) the
// ledger replays the whole log into memory instead and goes on from there, as
// the ledger did before it had an index; it then says so once, in one line on
// standard error. Both ways give the same answers, counts and figures.
//
// Nothing else here fails or prints: a missing file is an empty ledger, a bad
// line is skipped, a failed write loses that line on disk only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/indexed_ledger.h"
#include "store/record.h"
#include "schema/schema.h"
#include "util/json.h"

namespace orvex {

struct LineSummary;

class Ledger {
 public:
  // Replays <data_dir>/ledger.log. The options say how the file is rewritten
  // when the rule fires (see store/indexed_ledger.h); without the index it is
  // always rewritten within the change.
  static Ledger open(const std::filesystem::path& data_dir, const LedgerOptions& options = {});

  // The record stored under the fingerprint (a copy), or nothing. Writes nothing.
  std::optional<DecisionRecord> lookup(std::string_view fingerprint);

  // Counts a hit on the record (and in total) and appends a hit line; does
  // nothing when no record has that fingerprint.
  void record_hit(std::string_view fingerprint);
  // Counts a hit on each record (and in total) and appends their hit lines
  // in one change; fingerprints no record has are skipped.
  void record_hits(std::span<const std::string> fingerprints);
  // Counts a miss and appends a miss line.
  void record_miss();
  // Registers the document under its schema key and appends a schema line.
  void put_schema(const Json& document);
  // Stores the record under its fingerprint (replacing any earlier one) and
  // appends a put line.
  void put(DecisionRecord record);

  // Brings the index up to date with lines other processes appended since.
  void sync();
  // Takes in a rewrite written beside the caller, waiting for it to be
  // written (or, without `wait`, only when it already is).
  void finish_rewrite(bool wait = true);
  // Whether such a rewrite is under way.
  bool rewriting() const { return indexed_ && indexed_->rewriting(); }

  // Read access for bundle export: every record and document, built from
  // the log (through the index, when it is in use).
  const std::unordered_map<std::string, DecisionRecord>& records() const;
  const std::unordered_map<std::string, Json>& schemas() const;
  // Decisions and the sum of their hits per schema id, without building a
  // record; for statistics.
  std::vector<std::pair<std::string, SchemaTotals>> schema_tallies() const;
  // How many records and documents are held; cheaper than records().size().
  std::size_t record_count() const;
  std::size_t schema_count() const;
  std::uint64_t hits() const;
  std::uint64_t misses() const;
  std::uint64_t ops() const;
  const std::filesystem::path& path() const { return path_; }
  // Whether answers come through the index (false after a fallback to a
  // full replay in memory).
  bool indexed() const { return indexed_.has_value(); }
  // Times the index was built afresh from the log through this ledger.
  std::uint64_t index_builds() const { return indexed_ ? indexed_->index_builds() : 0; }

 private:
  // Records replayed from the file are kept as their checked put line until
  // first needed (a lookup, a hit, records()), so opening a large ledger
  // costs little more than reading it. A fingerprint is in records_ or in
  // pending_, never in both. The line, the key (the fingerprint inside it) and
  // the hit time are views into text_: one buffer per read of the file rather
  // than a copy per line.
  struct PendingRecord {
    std::string_view line;
    std::uint64_t later_hits = 0;  // hit lines replayed after the put line
    std::string_view last_hit_at;  // the latest of them; only when later_hits > 0
  };

  std::filesystem::path path_;
  // Answers through the index while it can be used; otherwise the fields
  // below hold the whole ledger, replayed into memory.
  mutable std::optional<IndexedLedger> indexed_;
  // The file's state when records() and schemas() were last built from the
  // index; they are built again only once it changed.
  mutable std::optional<FileState> records_built_for_;
  mutable std::optional<FileState> schemas_built_for_;
  mutable std::unordered_map<std::string, DecisionRecord> records_;
  mutable std::unordered_map<std::string_view, PendingRecord> pending_;
  mutable std::unordered_map<std::string, Json> schemas_;
  // Schema documents replayed but not yet needed, as their schema line, by
  // schema key; a key is in schemas_ or here, never in both.
  mutable std::unordered_map<std::string, std::string_view> pending_schemas_;
  // The bytes of ledger.log that pending lines are views into, one block per
  // read that left a view behind, each followed by kLinePadding spare bytes
  // (so a line can be parsed where it lies). Shared, so a copied Ledger's
  // views stay valid.
  mutable std::vector<std::shared_ptr<char[]>> text_;
  mutable std::uint64_t hits_ = 0;
  mutable std::uint64_t misses_ = 0;
  mutable std::uint64_t ops_ = 0;

  // How far this process has read ledger.log. Everything before read_offset_
  // has been replayed; seen_size_ is where the last read reached the end of
  // the file. A file with another identity (a rewrite by another process)
  // is replayed whole.
  // The identity is held open (known_file_): while this process keeps a
  // descriptor of the file it read, the system cannot hand that inode number
  // to a newer file, so an equal device and inode really mean the same file.
  mutable bool file_known_ = false;
  mutable std::uint64_t file_device_ = 0;
  mutable std::uint64_t file_inode_ = 0;
  mutable std::shared_ptr<const int> known_file_;
  mutable std::uint64_t read_offset_ = 0;
  mutable std::uint64_t seen_size_ = 0;
  // Whether the file's byte before seen_size_ is known to be a line feed, so
  // an append there needs no line feed of its own first (nor a read to tell).
  mutable bool seen_ends_line_ = false;
  // Whether the last read took an unterminated last line (valid on its own).
  mutable bool took_unterminated_ = false;
  // The file exists but could not be read in this run: its content is
  // unknown, so it is never rewritten from this index.
  mutable bool unreadable_ = false;

  // Leaves the index and replays the whole file into memory; says why once
  // (unless the file itself cannot be read).
  void fall_back(const IndexFault& fault) const;
  // Sets a damaged index aside (saying so once), so the operation may be
  // tried once more on a fresh one; false for any other fault.
  bool repaired(const IndexFault& fault) const;
  // Runs `op` on the index: once more after a damaged index is set aside, and
  // after any other fault falls back to a full replay. Every operation
  // reports a fault before anything reached the file, so trying again is safe.
  template <typename Op>
  auto through_index(Op op) const;
  void replay_whole_file() const;
  void hold_file(int fd) const;
  void apply(LogOp op);
  bool replay(LineSummary&& line, std::string_view text) const;
  std::size_t replay_lines(std::string_view text, bool& keeps) const;
  std::string_view lasting_view(std::string_view value, std::string_view line) const;
  DecisionRecord* find_record(std::string_view fingerprint) const;
  template <typename Held, typename ReadAll>
  bool held_from_index(Held& held, std::optional<FileState>& built_for, ReadAll read_all) const;
  void build_pending() const;
  void build_pending_schemas() const;
  bool catch_up(int fd) const;
  template <typename MakeOp>
  void change(MakeOp make_op);
  void compact();
};

}  // namespace orvex
