// The index beside ledger.log (ledger.idx, an LMDB file, with its lock file
// ledger.idx-lock): where each record's latest put line and each schema
// document's latest schema line lie in the log, each record's hits and last
// hit time, the tallies per schema id, the totals, and which file and how much
// of it all this covers. It holds nothing the log does not: it can be deleted
// at any time and is rebuilt from the log. It is never believed on its own
// word: the Ledger checks the coverage against the file before every use.
//
// Many processes read it at once without waiting; one writes at a time (an
// LMDB write transaction). A transaction is all or nothing, also across
// kill -9. Nothing here prints; failures are values.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// Raised whenever what the index holds, or how, changes: an index of another
// version is rebuilt.
inline constexpr std::uint32_t kIndexVersion = 1;

// Which file the index describes and how much of it. The device and inode
// name the file; `covered` bytes of it are replayed into the index; `changed`
// is the file's status change time (ns) as the last write through the index
// left it, and `tail` the bytes just before `covered`, so that a file replaced,
// edited by hand or appended to by something else is noticed.
struct IndexCoverage {
  std::uint32_t version = kIndexVersion;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t covered = 0;
  std::int64_t changed = 0;
  std::uint64_t hits = 0;    // the ledger's totals, as a full replay of the covered bytes gives them
  std::uint64_t misses = 0;
  std::uint64_t ops = 0;     // accepted lines in the covered bytes
  std::uint32_t tail_length = 0;
  char tail[16] = {};
};

// A line of the log: where it starts and how long it is (without its line feed).
struct LogPlace {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

struct IndexedRecord {
  LogPlace line;                           // the record's latest put line
  std::uint64_t hits = 0;                  // the put line's hits plus the hit lines after it
  std::optional<std::string> last_hit_at;  // the latest of those, or the put line's own
  std::string schema_id;
};

struct SchemaTotals {
  std::uint64_t decisions = 0;
  std::uint64_t hits = 0;
};

class LedgerIndex {
 public:
  // The index in `file` (created when missing), shared by every Ledger of this
  // process on that file. A file that is not an index of this program's
  // format, or is cut short, is replaced by an empty one.
  static std::expected<std::shared_ptr<LedgerIndex>, std::string> open(const std::filesystem::path& file);
  ~LedgerIndex();
  LedgerIndex(const LedgerIndex&) = delete;
  LedgerIndex& operator=(const LedgerIndex&) = delete;

  // One transaction. Any failure inside it sticks: later calls do nothing and
  // commit() reports it. Aborted when dropped without a commit.
  class Txn {
   public:
    Txn(Txn&& other) noexcept;
    ~Txn();
    Txn& operator=(Txn&&) = delete;

    std::optional<IndexCoverage> coverage();
    void set_coverage(const IndexCoverage& coverage);

    std::optional<IndexedRecord> record(std::string_view fingerprint);
    void put_record(std::string_view fingerprint, const IndexedRecord& record);
    std::optional<LogPlace> schema(std::string_view key);
    void put_schema(std::string_view key, LogPlace place);
    // Adds to the tally of a schema id; a tally left with no decisions goes.
    void add_to_tally(std::string_view schema_id, std::int64_t decisions, std::int64_t hits);
    // Fill an emptied index fast: entries of each kind in ascending key order.
    void append_record(std::string_view fingerprint, const IndexedRecord& record);
    void append_schema(std::string_view key, LogPlace place);
    void append_tally(std::string_view schema_id, const SchemaTotals& totals);

    std::uint64_t record_count();
    std::uint64_t schema_count();
    // Visits every entry in key order. A visitor of records may give a new
    // value for the entry it is shown (the rewrite moves every line).
    void for_each_record(const std::function<std::optional<IndexedRecord>(std::string_view, const IndexedRecord&)>& visit);
    void for_each_schema(const std::function<std::optional<LogPlace>(std::string_view, const LogPlace&)>& visit);
    void for_each_tally(const std::function<void(std::string_view, const SchemaTotals&)>& visit);
    // Empties the whole index.
    void clear();

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::expected<void, std::string> commit();

   private:
    friend class LedgerIndex;
    Txn(LedgerIndex* index, MDB_txn* txn) : index_(index), txn_(txn) {}
    bool check(int rc, const char* what);
    void append(MDB_dbi dbi, std::string_view key, std::string_view value, const char* what);
    LedgerIndex* index_;
    MDB_txn* txn_;
    std::string error_;
    // Appends go through one cursor, left at the last key, rather than a
    // search from the root for every entry; the transaction's end closes it.
    MDB_cursor* appending_ = nullptr;
    MDB_dbi appending_to_ = 0;
    std::string scratch_;  // an appended entry's bytes
  };

  std::expected<Txn, std::string> begin(bool write);
  // How large an index opened from now on in this process may grow, in bytes
  // (by default far above any ledger's need). Internal: tests set it small to
  // show an index that cannot grow, as on a full disk; 0 restores the default.
  static void set_map_size(std::size_t bytes);
  const std::filesystem::path& file() const { return file_; }
  // The index file's size on disk.
  std::uint64_t file_size() const;

 private:
  LedgerIndex() = default;
  std::filesystem::path file_;
  MDB_env* env_ = nullptr;
  MDB_dbi meta_ = 0, records_ = 0, schemas_ = 0, tallies_ = 0;
};

}  // namespace orvex
