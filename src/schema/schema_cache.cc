#include "schema/schema_cache.h"

#include <sys/stat.h>

#include <chrono>

#include "schema/schema_sources.h"
#include "util/files.h"

namespace orvex {
namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<const Schema*> SchemaCache::current(const std::filesystem::path& data_dir) {
  // The files held may change below, and what the last look gave with them.
  looked_.reset();
  std::vector<const Schema*> kept;
  std::map<FileKey, CachedFile> seen;
  for (const auto& file : schema_sources::schema_files(data_dir)) {
    const std::int64_t now_ns = wall_clock_ns();
    struct stat status{};
    if (::stat(file.path.c_str(), &status) != 0) continue;
    const Stamp stamp{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::int64_t>(status.st_size), nanoseconds(status.st_mtim),
                      nanoseconds(status.st_ctim)};
    const FileKey key{file.path, static_cast<int>(file.shape)};
    auto held = files_.extract(key);
    const bool reusable = !held.empty() && held.mapped().stamp == stamp &&
                          held.mapped().read_at_ns - stamp.modified_ns >= settled_after_ns_ &&
                          held.mapped().read_at_ns - stamp.changed_ns >= settled_after_ns_;
    CachedFile entry;
    if (reusable) {
      entry = std::move(held.mapped());
    } else {
      // Stat'ed before reading: if the file changes in between, the stamp
      // kept is the older one and the next call reads the file again.
      auto text = read_text_file(file.path);
      ++files_read_;
      entry = CachedFile{stamp, now_ns, text ? schema_sources::schemas_in_text(*text, file.shape) : std::vector<Schema>{}};
    }
    // Each file is listed once, so the entry is new and its node stays put.
    const CachedFile& cached = seen.emplace(key, std::move(entry)).first->second;
    for (const Schema& schema : cached.schemas) schema_sources::keep_highest_version(kept, schema);
  }
  // Files no longer listed are forgotten.
  files_ = std::move(seen);
  looked_ = kept;
  looked_for_ = data_dir;
  return kept;
}

std::vector<Schema> SchemaCache::load(const std::filesystem::path& data_dir) {
  std::vector<Schema> schemas;
  for (const Schema* schema : current(data_dir)) schemas.push_back(*schema);
  return schemas;
}

std::expected<Schema, std::string> SchemaCache::resolve(std::string_view reference,
                                                     const std::filesystem::path& data_dir) {
  return schema_sources::find_schema(current(data_dir), reference);
}

std::vector<const Schema*> SchemaCache::looked(const std::filesystem::path& data_dir) {
  if (!looked_ || looked_for_ != data_dir) return current(data_dir);
  return *looked_;
}

std::expected<Schema, std::string> SchemaCache::resolve_as_looked(std::string_view reference,
                                                               const std::filesystem::path& data_dir) {
  if (!looked_ || looked_for_ != data_dir) return resolve(reference, data_dir);
  return schema_sources::find_schema(*looked_, reference);
}

}  // namespace orvex
