// The ledger answered through its index (store/ledger_index.h): a lookup is
// one index read and one positioned read of the put line, a change appends
// its line to ledger.log and updates the index in one transaction, under the
// lock on ledger.lock. Before any use the index is checked against the file:
// an index that covers a prefix of it takes the lines after that prefix; one
// that belongs to another file or another version, or that the file no
// longer matches (replaced, edited, cut short), is rebuilt from one full
// replay. So every answer and figure equals what a full replay gives.
//
// Every operation reports, instead of an answer, that the index cannot be
// used (an IndexFault says why and of what kind). A damaged index is set
// aside (set_aside_index) and the operation tried once more on a fresh one;
// otherwise the Ledger replays the file in full and goes on without it. An
// operation that reports a fault has changed nothing in the file.
//
// The index is believed only for the very state of the file that the last
// write through it left (size, modification and change times): a file that
// anything else touched (an edit by hand, a plain >>, a copy) is indexed afresh.
//
// Threads: an IndexedLedger belongs to the thread that opened it; its
// background rewrite runs on a thread of its own with its own connection to
// the index, and is taken in on the owner's thread.
//
// When the rewrite rule fires, the file is rewritten either within the change
// that set it off (commands: they are short-lived and may wait), or beside it
// (the server: store/background_rewrite.h writes the new file on a thread,
// and a later change takes it in under the lock, with every line appended
// meanwhile by any process). Either way the new file replays to what the old
// one held at the moment it is renamed into place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/ledger_index.h"
#include "store/log_file.h"
#include "store/record.h"
#include "util/json.h"

namespace orvex {

class BackgroundRewrite;

enum class RewriteMode {
  inline_,  // within the change that sets it off
  beside,   // on a thread; taken in by a later change
};

struct LedgerOptions {
  RewriteMode rewrite = RewriteMode::inline_;
  // A rewrite beside the caller that failed is tried again after this pause
  // rather than on the very next change: a full disk would otherwise have a
  // thread write the whole file over and over.
  std::chrono::milliseconds retry_pause{1000};
  // The most pages of the index file (0: no limit). Tests set it small to
  // show an index that cannot grow, as on a full disk.
  std::uint32_t index_page_limit = 0;
};

class IndexedLedger {
 public:

  // The ledger of ledger.log at `log_path`, with ledger.idx beside it. A
  // missing log opens empty without creating anything.
  static std::expected<IndexedLedger, IndexFault> open(const std::filesystem::path& log_path,
                                                        const LedgerOptions& options = {});

  std::expected<std::optional<DecisionRecord>, IndexFault> lookup(std::string_view fingerprint);
  std::expected<void, IndexFault> record_hit(std::string_view fingerprint);
  std::expected<void, IndexFault> record_miss();
  std::expected<void, IndexFault> put_schema(const Json& document);
  std::expected<void, IndexFault> put(const DecisionRecord& record);
  // Brings the index up to date with the file.
  std::expected<void, IndexFault> sync();
  // Takes in a rewrite under way beside the caller, under the lock, waiting
  // for it to be written (without `wait`: only when it already is); nothing
  // when none is under way.
  std::expected<void, IndexFault> finish_rewrite(bool wait = true);
  // Whether a rewrite is being written beside the caller, not yet taken in
  // (the emptying of a replaced index set is none).
  bool rewriting() const;
  // Moves a damaged index out of the way; the next operation builds a new one.
  void set_aside_index();

  // Every record and document, read from the log through the index.
  std::expected<std::unordered_map<std::string, DecisionRecord>, IndexFault> all_records();
  std::expected<std::unordered_map<std::string, Json>, IndexFault> all_schemas();
  // Decisions and hits per schema id.
  std::expected<std::vector<std::pair<std::string, SchemaTotals>>, IndexFault> tallies();

  // The state of the file the index was last found to match (none: no file).
  const std::optional<FileState>& state() const { return checked_; }
  // As of the last check or change.
  std::uint64_t record_count() const { return record_count_; }
  std::uint64_t schema_count() const { return schema_count_; }
  std::uint64_t hits() const { return coverage_.hits; }
  std::uint64_t misses() const { return coverage_.misses; }
  std::uint64_t ops() const { return coverage_.ops; }
  // Times this ledger indexed the log afresh (no index yet, one set aside as
  // damaged, a log changed other than through the index).
  std::uint64_t index_builds() const { return index_builds_; }

 private:
  std::filesystem::path log_path_;
  std::filesystem::path index_path_;
  std::shared_ptr<LedgerIndex> index_;  // shared by copies of this ledger, on one thread
  std::shared_ptr<const int> log_;  // the file checked last, held open
  std::optional<FileState> checked_;  // its state when the index was last found to match it
  IndexCoverage coverage_;
  std::uint64_t record_count_ = 0;
  std::uint64_t schema_count_ = 0;
  LedgerOptions options_;
  std::chrono::steady_clock::time_point retry_at_{};
  // Whether the last bring_up_to_date indexed the file afresh rather than
  // finding it as the last write through the index left it.
  bool rebuilt_ = false;
  std::uint64_t index_builds_ = 0;
  std::shared_ptr<BackgroundRewrite> background_;  // last: stopped before the index goes

  // The index entry of a fingerprint in the file as it is now.
  std::expected<std::optional<IndexedRecord>, IndexFault> find_entry(std::string_view fingerprint);
  std::expected<void, IndexFault> open_index();
  std::expected<void, IndexFault> check_for_reading();
  std::expected<void, IndexFault> bring_up_to_date(LedgerIndex::Txn& txn, int fd, FileState& file);
  void note_current(LedgerIndex::Txn& txn, int fd, const FileState& file, const IndexCoverage& coverage);
  std::expected<void, IndexFault> change(const std::function<std::optional<LogOp>(LedgerIndex::Txn&)>& make_op);
  std::expected<void, IndexFault> rewrite(int fd);
  void start_background_rewrite();
  void finish_background_rewrite(int fd);
  std::expected<void, IndexFault> walk_checked(const std::function<std::string(LedgerIndex::Txn&)>& walk);
  // A fault met after the change reached the file: a damaged index is set
  // aside at once, so that the next operation starts afresh.
  void after_fault(const IndexFault& fault);
};

}  // namespace orvex
