#include "store/ledger_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace orvex {
namespace {

// Far above any ledger's need; the file grows only as pages are used.
constexpr std::size_t kMapSize = std::size_t{1} << 36;
std::atomic<std::size_t> map_size{kMapSize};

MDB_val as_val(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char*>(bytes.data())}; }
std::string_view as_view(const MDB_val& value) { return {static_cast<const char*>(value.mv_data), value.mv_size}; }

template <typename T>
void put_raw(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
template <typename T>
bool get_raw(std::string_view& in, T& value) {
  if (in.size() < sizeof value) return false;
  std::memcpy(&value, in.data(), sizeof value);
  in.remove_prefix(sizeof value);
  return true;
}

void encode_into(std::string& out, const IndexedRecord& record) {
  out.clear();
  put_raw(out, record.line.offset);
  put_raw(out, record.line.length);
  put_raw(out, record.hits);
  const std::uint8_t has_last = record.last_hit_at ? 1 : 0;
  put_raw(out, has_last);
  const auto last_length = static_cast<std::uint32_t>(record.last_hit_at ? record.last_hit_at->size() : 0);
  put_raw(out, last_length);
  if (record.last_hit_at) out += *record.last_hit_at;
  out += record.schema_id;
}

std::string encode(const IndexedRecord& record) {
  std::string out;
  encode_into(out, record);
  return out;
}

std::optional<IndexedRecord> decode_record(std::string_view in) {
  IndexedRecord record;
  std::uint8_t has_last = 0;
  std::uint32_t last_length = 0;
  if (!get_raw(in, record.line.offset) || !get_raw(in, record.line.length) || !get_raw(in, record.hits) ||
      !get_raw(in, has_last) || !get_raw(in, last_length) || in.size() < last_length) {
    return std::nullopt;
  }
  if (has_last) record.last_hit_at = std::string(in.substr(0, last_length));
  in.remove_prefix(last_length);
  record.schema_id = std::string(in);
  return record;
}

std::string encode(const LogPlace& place) {
  std::string out;
  put_raw(out, place.offset);
  put_raw(out, place.length);
  return out;
}

std::optional<LogPlace> decode_place(std::string_view in) {
  LogPlace place;
  if (!get_raw(in, place.offset) || !get_raw(in, place.length)) return std::nullopt;
  return place;
}

std::optional<SchemaTotals> decode_totals(std::string_view in) {
  SchemaTotals totals;
  if (!get_raw(in, totals.decisions) || !get_raw(in, totals.hits)) return std::nullopt;
  return totals;
}

constexpr std::string_view kCoverageKey = "coverage";

// Errors that say the file is not a sound index of this format: it is
// replaced by an empty one rather than given up on.
bool is_damage(int rc) {
  return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND ||
         rc == MDB_INCOMPATIBLE;
}

std::string describe(int rc, const char* what) { return std::string(what) + ": " + mdb_strerror(rc); }

// The indexes this process has open, by file: LMDB allows one environment
// per file and process. A child made by fork does not use its parent's.
struct Registry {
  std::mutex mutex;
  pid_t pid = 0;
  std::map<std::string, std::weak_ptr<LedgerIndex>> open;
};
Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: ledgers may outlive static destruction
  return *instance;
}

}  // namespace

void LedgerIndex::set_map_size(std::size_t bytes) { map_size = bytes == 0 ? kMapSize : bytes; }

LedgerIndex::~LedgerIndex() {
  if (env_ != nullptr) mdb_env_close(env_);
}

std::uint64_t LedgerIndex::file_size() const {
  struct stat info {};
  return ::stat(file_.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

std::expected<std::shared_ptr<LedgerIndex>, std::string> LedgerIndex::open(const std::filesystem::path& file) {
  Registry& known = registry();
  std::lock_guard guard(known.mutex);
  if (known.pid != ::getpid()) {
    // Environments inherited through fork belong to the parent; leave them be.
    for (auto& [path, index] : known.open) {
      if (auto held = index.lock()) {
        held->env_ = nullptr;
      }
    }
    known.open.clear();
    known.pid = ::getpid();
  }
  if (auto held = known.open[file.string()].lock()) return held;

  const auto try_open = [&file]() -> std::expected<std::shared_ptr<LedgerIndex>, int> {
    std::shared_ptr<LedgerIndex> index(new LedgerIndex);
    index->file_ = file;
    int rc = mdb_env_create(&index->env_);
    if (rc != 0) return std::unexpected(rc);
    mdb_env_set_maxdbs(index->env_, 4);
    mdb_env_set_mapsize(index->env_, map_size.load());
    // No flush per transaction: the index is rebuilt from the log whenever it
    // is behind it, and a transaction stays whole across kill -9 without one.
    rc = mdb_env_open(index->env_, file.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NORDAHEAD | MDB_NOSYNC, 0644);
    if (rc != 0) return std::unexpected(rc);
    // A file cut short would fault when its missing pages are touched.
    MDB_envinfo info{};
    MDB_stat stat{};
    mdb_env_info(index->env_, &info);
    mdb_env_stat(index->env_, &stat);
    struct stat on_disk {};
    if (::stat(file.c_str(), &on_disk) != 0) return std::unexpected(errno);
    if (static_cast<std::uint64_t>(on_disk.st_size) < (info.me_last_pgno + 1) * std::uint64_t{stat.ms_psize}) {
      return std::unexpected(MDB_INVALID);
    }
    int dead = 0;
    mdb_reader_check(index->env_, &dead);  // slots of readers killed mid-read
    for (const unsigned flags : {0u, unsigned{MDB_CREATE}}) {
      MDB_txn* txn = nullptr;
      rc = mdb_txn_begin(index->env_, nullptr, flags == 0 ? MDB_RDONLY : 0, &txn);
      if (rc != 0) return std::unexpected(rc);
      rc = mdb_dbi_open(txn, "meta", flags, &index->meta_);
      if (rc == 0) rc = mdb_dbi_open(txn, "records", flags, &index->records_);
      if (rc == 0) rc = mdb_dbi_open(txn, "schemas", flags, &index->schemas_);
      if (rc == 0) rc = mdb_dbi_open(txn, "tallies", flags, &index->tallies_);
      if (rc == 0) {
        rc = mdb_txn_commit(txn);
        if (rc != 0) return std::unexpected(rc);
        return index;
      }
      mdb_txn_abort(txn);
      if (rc != MDB_NOTFOUND) return std::unexpected(rc);
    }
    return std::unexpected(rc);
  };

  auto index = try_open();
  if (!index && is_damage(index.error())) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    std::filesystem::path lock = file;
    lock += "-lock";
    std::filesystem::remove(lock, ignored);
    index = try_open();
  }
  if (!index) {
    const int rc = index.error();
    return std::unexpected(rc > 0 ? std::string(std::strerror(rc)) : std::string(mdb_strerror(rc)));
  }
  known.open[file.string()] = *index;
  return *index;
}

std::expected<LedgerIndex::Txn, std::string> LedgerIndex::begin(bool write) {
  if (env_ == nullptr) return std::unexpected(std::string("index closed"));
  MDB_txn* txn = nullptr;
  if (const int rc = mdb_txn_begin(env_, nullptr, write ? 0 : MDB_RDONLY, &txn); rc != 0) {
    return std::unexpected(describe(rc, "begin"));
  }
  return Txn(this, txn);
}

LedgerIndex::Txn::Txn(Txn&& other) noexcept
    : index_(other.index_), txn_(other.txn_), error_(std::move(other.error_)), appending_(other.appending_),
      appending_to_(other.appending_to_), scratch_(std::move(other.scratch_)) {
  other.txn_ = nullptr;
  other.appending_ = nullptr;
}

LedgerIndex::Txn::~Txn() {
  if (txn_ != nullptr) mdb_txn_abort(txn_);
}

bool LedgerIndex::Txn::check(int rc, const char* what) {
  if (rc == 0) return true;
  if (error_.empty()) error_ = describe(rc, what);
  return false;
}

std::expected<void, std::string> LedgerIndex::Txn::commit() {
  if (txn_ == nullptr) return std::unexpected(std::string("no transaction"));
  if (!ok()) {
    mdb_txn_abort(txn_);
    txn_ = nullptr;
    return std::unexpected(error_);
  }
  const int rc = mdb_txn_commit(txn_);
  txn_ = nullptr;
  if (rc != 0) return std::unexpected(describe(rc, "commit"));
  return {};
}

std::optional<IndexCoverage> LedgerIndex::Txn::coverage() {
  if (!ok()) return std::nullopt;
  MDB_val key = as_val(kCoverageKey);
  MDB_val value{};
  const int rc = mdb_get(txn_, index_->meta_, &key, &value);
  if (rc == MDB_NOTFOUND || (rc == 0 && value.mv_size != sizeof(IndexCoverage))) return std::nullopt;
  if (!check(rc, "get coverage")) return std::nullopt;
  IndexCoverage coverage;
  std::memcpy(&coverage, value.mv_data, sizeof coverage);
  return coverage;
}

void LedgerIndex::Txn::set_coverage(const IndexCoverage& coverage) {
  if (!ok()) return;
  MDB_val key = as_val(kCoverageKey);
  MDB_val value{sizeof coverage, const_cast<IndexCoverage*>(&coverage)};
  check(mdb_put(txn_, index_->meta_, &key, &value, 0), "put coverage");
}

std::optional<IndexedRecord> LedgerIndex::Txn::record(std::string_view fingerprint) {
  if (!ok() || fingerprint.empty() || fingerprint.size() > 511) return std::nullopt;
  MDB_val key = as_val(fingerprint);
  MDB_val value{};
  const int rc = mdb_get(txn_, index_->records_, &key, &value);
  if (rc == MDB_NOTFOUND || !check(rc, "get record")) return std::nullopt;
  auto record = decode_record(as_view(value));
  if (!record) check(MDB_CORRUPTED, "record");
  return record;
}

void LedgerIndex::Txn::put_record(std::string_view fingerprint, const IndexedRecord& record) {
  if (!ok()) return;
  // LMDB keys are 1 to 511 bytes; a record whose fingerprint does not fit
  // cannot be indexed, so the index gives up and the ledger replays in full.
  if (fingerprint.empty() || fingerprint.size() > 511) {
    check(MDB_BAD_VALSIZE, "put record");
    return;
  }
  const std::string bytes = encode(record);
  MDB_val key = as_val(fingerprint);
  MDB_val value = as_val(bytes);
  check(mdb_put(txn_, index_->records_, &key, &value, 0), "put record");
}

std::optional<LogPlace> LedgerIndex::Txn::schema(std::string_view key_text) {
  if (!ok() || key_text.empty() || key_text.size() > 511) return std::nullopt;
  MDB_val key = as_val(key_text);
  MDB_val value{};
  const int rc = mdb_get(txn_, index_->schemas_, &key, &value);
  if (rc == MDB_NOTFOUND || !check(rc, "get schema")) return std::nullopt;
  return decode_place(as_view(value));
}

void LedgerIndex::Txn::put_schema(std::string_view key_text, LogPlace place) {
  if (!ok()) return;
  if (key_text.empty() || key_text.size() > 511) {
    check(MDB_BAD_VALSIZE, "put schema");
    return;
  }
  const std::string bytes = encode(place);
  MDB_val key = as_val(key_text);
  MDB_val value = as_val(bytes);
  check(mdb_put(txn_, index_->schemas_, &key, &value, 0), "put schema");
}

void LedgerIndex::Txn::add_to_tally(std::string_view schema_id, std::int64_t decisions, std::int64_t hits) {
  if (!ok()) return;
  // The empty id is a valid schema id; keys cannot be empty, so every key gets a prefix.
  const std::string key_text = "=" + std::string(schema_id);
  if (key_text.size() > 511) {
    check(MDB_BAD_VALSIZE, "tally");
    return;
  }
  MDB_val key = as_val(key_text);
  MDB_val value{};
  SchemaTotals totals;
  const int rc = mdb_get(txn_, index_->tallies_, &key, &value);
  if (rc == 0) {
    totals = decode_totals(as_view(value)).value_or(SchemaTotals{});
  } else if (!(rc == MDB_NOTFOUND || check(rc, "get tally"))) {
    return;
  }
  totals.decisions += static_cast<std::uint64_t>(decisions);
  totals.hits += static_cast<std::uint64_t>(hits);
  if (totals.decisions == 0) {
    if (rc == 0) check(mdb_del(txn_, index_->tallies_, &key, nullptr), "drop tally");
    return;
  }
  std::string bytes;
  put_raw(bytes, totals.decisions);
  put_raw(bytes, totals.hits);
  MDB_val out = as_val(bytes);
  check(mdb_put(txn_, index_->tallies_, &key, &out, 0), "put tally");
}

void LedgerIndex::Txn::append(MDB_dbi dbi, std::string_view key_text, std::string_view bytes, const char* what) {
  if (!ok()) return;
  if (key_text.empty() || key_text.size() > 511) {
    check(MDB_BAD_VALSIZE, what);
    return;
  }
  if (appending_ == nullptr || appending_to_ != dbi) {
    if (appending_ != nullptr) mdb_cursor_close(appending_);
    appending_ = nullptr;
    if (!check(mdb_cursor_open(txn_, dbi, &appending_), what)) return;
    appending_to_ = dbi;
  }
  MDB_val key = as_val(key_text);
  MDB_val value = as_val(bytes);
  check(mdb_cursor_put(appending_, &key, &value, MDB_APPEND), what);
}

void LedgerIndex::Txn::append_record(std::string_view fingerprint, const IndexedRecord& record) {
  encode_into(scratch_, record);  // one buffer for a whole build
  append(index_->records_, fingerprint, scratch_, "append record");
}

void LedgerIndex::Txn::append_schema(std::string_view key, LogPlace place) {
  append(index_->schemas_, key, encode(place), "append schema");
}

void LedgerIndex::Txn::append_tally(std::string_view schema_id, const SchemaTotals& totals) {
  std::string bytes;
  put_raw(bytes, totals.decisions);
  put_raw(bytes, totals.hits);
  append(index_->tallies_, "=" + std::string(schema_id), bytes, "append tally");
}

std::uint64_t LedgerIndex::Txn::record_count() {
  MDB_stat stat{};
  if (!ok() || !check(mdb_stat(txn_, index_->records_, &stat), "count records")) return 0;
  return stat.ms_entries;
}

std::uint64_t LedgerIndex::Txn::schema_count() {
  MDB_stat stat{};
  if (!ok() || !check(mdb_stat(txn_, index_->schemas_, &stat), "count schemas")) return 0;
  return stat.ms_entries;
}

void LedgerIndex::Txn::for_each_record(
    const std::function<std::optional<IndexedRecord>(std::string_view, const IndexedRecord&)>& visit) {
  if (!ok()) return;
  MDB_cursor* cursor = nullptr;
  if (!check(mdb_cursor_open(txn_, index_->records_, &cursor), "cursor")) return;
  MDB_val key{}, value{};
  for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0 && ok();
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    const auto record = decode_record(as_view(value));
    if (!record) {
      check(MDB_CORRUPTED, "record");
      break;
    }
    if (auto replaced = visit(as_view(key), *record)) {
      const std::string bytes = encode(*replaced);
      MDB_val out = as_val(bytes);
      check(mdb_cursor_put(cursor, &key, &out, MDB_CURRENT), "move record");
    }
  }
  mdb_cursor_close(cursor);
}

void LedgerIndex::Txn::for_each_schema(const std::function<std::optional<LogPlace>(std::string_view, const LogPlace&)>& visit) {
  if (!ok()) return;
  MDB_cursor* cursor = nullptr;
  if (!check(mdb_cursor_open(txn_, index_->schemas_, &cursor), "cursor")) return;
  MDB_val key{}, value{};
  for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0 && ok();
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    const auto place = decode_place(as_view(value));
    if (!place) {
      check(MDB_CORRUPTED, "schema");
      break;
    }
    if (auto replaced = visit(as_view(key), *place)) {
      const std::string bytes = encode(*replaced);
      MDB_val out = as_val(bytes);
      check(mdb_cursor_put(cursor, &key, &out, MDB_CURRENT), "move schema");
    }
  }
  mdb_cursor_close(cursor);
}

void LedgerIndex::Txn::for_each_tally(const std::function<void(std::string_view, const SchemaTotals&)>& visit) {
  if (!ok()) return;
  MDB_cursor* cursor = nullptr;
  if (!check(mdb_cursor_open(txn_, index_->tallies_, &cursor), "cursor")) return;
  MDB_val key{}, value{};
  for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    const auto totals = decode_totals(as_view(value));
    if (!totals) {
      check(MDB_CORRUPTED, "tally");
      break;
    }
    visit(as_view(key).substr(1), *totals);
  }
  mdb_cursor_close(cursor);
}

void LedgerIndex::Txn::clear() {
  if (!ok()) return;
  for (const MDB_dbi dbi : {index_->meta_, index_->records_, index_->schemas_, index_->tallies_}) {
    check(mdb_drop(txn_, dbi, 0), "clear");
  }
}

}  // namespace orvex
