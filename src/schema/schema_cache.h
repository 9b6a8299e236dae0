// Schema files read once and reused for as long as each stays the same file
// with the same content: for a process that resolves schemas on every request
// (the server). A command that runs once uses load_schemas and
// resolve_schema instead.
//
// Every call still lists the sources and stats each file, so a file added,
// removed, replaced or edited in place is seen on the next call. A file is
// taken as unchanged only when its device, inode, size, modification time and
// status change time (both to the nanosecond) are all the same as when it was
// read, and it was read well after it was last modified: an edit that lands
// within the same clock tick as the previous one, at the same size, leaves
// the times as they were, so a recently modified file is read again on every
// call until it has been quiet for a while (file times advance in clock
// ticks: a few milliseconds on local file systems, up to two seconds on some
// others).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.h"

namespace orvex {

class SchemaCache {
 public:
  // A file read less than `settled_after` after its last modification or
  // status change is read again on the next call.
  explicit SchemaCache(std::chrono::nanoseconds settled_after = std::chrono::seconds(2))
      : settled_after_ns_(settled_after.count()) {}

  // What load_schemas(data_dir) gives now.
  std::vector<Schema> load(const std::filesystem::path& data_dir);

  // What resolve_schema(reference, data_dir) gives now.
  std::expected<Schema, std::string> resolve(std::string_view reference, const std::filesystem::path& data_dir);

  // What resolve gives, but from the sources as the last look found them:
  // the last call of load or resolve, or the first call after forget_look()
  // (or for another data directory), which looks. For requests answered
  // together that all arrived before that look.
  std::expected<Schema, std::string> resolve_as_looked(std::string_view reference,
                                                       const std::filesystem::path& data_dir);
  // Every schema as the same look found them (load's schemas, without a copy):
  // valid until the next call of any member.
  std::vector<const Schema*> looked(const std::filesystem::path& data_dir);
  // The next resolve_as_looked or looked looks at the sources again.
  void forget_look() { looked_.reset(); }

  // How many times a file's text has been read and parsed (for tests).
  std::uint64_t files_read() const { return files_read_; }

 private:
  struct Stamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modified_ns = 0, changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct CachedFile {
    Stamp stamp;
    std::int64_t read_at_ns = 0;  // the wall clock just before the file was stat'ed and read
    std::vector<Schema> schemas;
  };

  // Every valid schema in the sources, each file's schemas read again only
  // when the file changed, merged as load_schemas merges them.
  std::vector<const Schema*> current(const std::filesystem::path& data_dir);

  using FileKey = std::pair<std::filesystem::path, int>;  // path and shape
  std::int64_t settled_after_ns_;
  std::map<FileKey, CachedFile> files_;
  std::uint64_t files_read_ = 0;
  // What current() gave last, and for which data directory: the schemas it
  // points to live in files_ until current() runs again, which replaces it.
  std::optional<std::vector<const Schema*>> looked_;
  std::filesystem::path looked_for_;
};

}  // namespace orvex
