// What every command shares: its context, the fatal-error path and the
// readers of states, case files and --schema arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/args.h"
#include "main/config.h"
#include "schema/schema.h"
#include "util/json.h"

namespace orvex {

// The process's exit codes.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 2;  // an error, an unknown command, replay mismatches, payment required
inline constexpr int kExitMiss = 3;     // a miss where the command promises one (recall, use)

// What a command runs with: its arguments and the run's configuration.
struct Context {
  const Args& args;
  const Config& config;
};

// Writes "orvex: <message>\n" to standard error and ends the process with
// kExitFailure.
[[noreturn]] void fail(std::string_view message);

// The state named by --state: standard input for "-", else the file's JSON,
// or its text as a JSON string when it is not JSON.
Json read_state(const std::optional<std::string>& state_option);

// The non-empty lines of the --cases file, each parsed as JSON.
std::vector<Json> read_cases(const std::optional<std::string>& cases_option);

// Resolves --schema among the schemas the data directory and the working
// directory define, failing with "--schema required" or the resolver's message.
Schema schema_from_args(const Args& args, const std::filesystem::path& data_dir);

}  // namespace orvex
