// The SQLite driver of the catalogue's store (WAL, full sync: it keeps
// money), for a catalogue on one machine. Several processes may open the
// same file; a write holds the database's write lock from its start.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "hub/store.h"

namespace orvex::hub {

// Opens and migrates the file; with creation allowed, a missing file is made
// owner-only first, else a missing file is an error naming the path.
std::expected<std::unique_ptr<Store>, std::string> open_sqlite_store(const std::filesystem::path& path,
                                                                     StoreCreation creation);

}  // namespace orvex::hub
