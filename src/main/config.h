// The run's configuration: every setting the program takes from the
// environment and the command line, resolved once at start and handed down
// as plain values. No other file reads the environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backends/decide.h"
#include "commons/hosted.h"
#include "main/args.h"
#include "serve/serve.h"

namespace orvex {

struct Config {
  std::filesystem::path data_dir;  // ORVEX_DIR (even empty), else $HOME/.orvex, else ./.orvex
  std::string model;               // --model (even empty), else ORVEX_MODEL, else "default"
  BackendSettings backend;         // ORVEX_BACKEND and the backends' URLs, model and key
  HostedConfig hosted;             // ORVEX_API_URL, ORVEX_API_KEY
  double cost_per_hit_usd = 0;     // ORVEX_COST_PER_HIT_USD, else 0.0002
  ServeSettings serve;             // --port/ORVEX_PORT, --host/ORVEX_HOST, ORVEX_SERVE_TOKEN
};

// A variable's value; nothing when it is unset or not valid UTF-8. A variable
// set to the empty text gives the empty text.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvironmentLookup process_environment();

// Every setting of the run, from the arguments and the environment given.
Config resolve_config(const Args& args, const EnvironmentLookup& environment);

}  // namespace orvex
