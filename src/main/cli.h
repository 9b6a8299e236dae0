// What every command shares: its context, the fatal-error path and the
// readers of states, case files and --schema arguments.
#pragma once

#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/args.h"
#include "schema/schema.h"
#include "shared/settings.h"
#include "util/json.h"

namespace orvex {

struct Context {
  const Args& args;
  std::filesystem::path data_dir;
  std::string model;  // --model, else ORVEX_MODEL, else "default"
  // ORVEX_SHARED and its companions; nothing when ORVEX_SHARED is unset.
  std::optional<std::expected<SharedSettings, std::string>> shared;
};

// Writes "orvex: <message>\n" to standard error and ends the process with 2.
[[noreturn]] void fail(std::string_view message);

// The state named by --state: standard input for "-", else the file's JSON,
// or its text as a JSON string when it is not JSON.
Json read_state(const std::optional<std::string>& state_option);

// The non-empty lines of the --cases file, each parsed as JSON.
std::vector<Json> read_cases(const std::optional<std::string>& cases_option);

// Resolves --schema, failing with "--schema required" or the resolver's message.
Schema schema_from_args(const Args& args);

// The model name of a run: --model (even empty), else ORVEX_MODEL, else "default".
std::string model_name(const Args& args);

}  // namespace orvex
