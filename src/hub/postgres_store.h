// The PostgreSQL driver of the catalogue's store, which several orvex-hub
// processes may share: a write is one transaction that locks the rows it
// reads (wallets, then the listing).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "hub/store.h"

namespace orvex::hub {

// Connects to a postgresql:// URL and creates or migrates the tables.
std::expected<std::unique_ptr<Store>, std::string> open_postgres_store(const std::string& url);

}  // namespace orvex::hub
