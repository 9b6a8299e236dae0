// The local HTTP API: POST /decide, POST /recall, GET /stats, GET /health.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/tier.h"

namespace orvex {

// What the command line gives the server; the rest comes from the environment.
struct ServeOptions {
  std::optional<std::string> port;  // --port
  std::optional<std::string> host;  // --host
};

// Resolves the settings, binds, opens the ledger, prints the banner and serves
// until the process is stopped. Fails only when binding fails ("serve: ...").
// With a shared tier (kept for the server's life), /decide and /recall look
// there after the ledger.
std::expected<void, std::string> serve(const ServeOptions& options, const std::filesystem::path& data_dir,
                                       const std::string& default_model, SharedTier* shared = nullptr);

}  // namespace orvex
