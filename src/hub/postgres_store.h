// The store on a PostgreSQL database, which several orvex-hub processes may
// share: money moves in one transaction that locks the wallets it touches.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "hub/store.h"

namespace orvex::hub {

// Connects to a postgresql:// URL and creates or migrates the tables.
std::expected<std::unique_ptr<Store>, std::string> open_postgres_store(const std::string& url);

}  // namespace orvex::hub
