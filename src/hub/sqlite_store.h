// The store in one SQLite file (WAL, full sync: it keeps money), for a
// catalogue on one machine. Several processes may open the same file.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "hub/store.h"

namespace orvex::hub {

// Opens (creating it owner-only when missing) and migrates the file.
std::expected<std::unique_ptr<Store>, std::string> open_sqlite_store(const std::filesystem::path& path);

}  // namespace orvex::hub
