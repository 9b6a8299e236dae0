// The run's configuration: every setting the program takes from the
// environment and the command line, resolved once at start and handed down
// as plain values. No other file reads the environment.
#pragma once

#include <filesystem>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backends/ask.h"
#include "commons/hosted.h"
#include "main/args.h"
#include "serve/serve.h"
#include "shared/settings.h"

namespace orvex {

struct Config {
  std::filesystem::path data_dir;  // ORVEX_DIR (even empty), else $HOME/.orvex, else ./.orvex
  std::string model;               // --model (even empty), else ORVEX_MODEL, else "default"
  // Why `model` cannot be used (it holds a line feed, which would make the
  // fingerprint input ambiguous); the commands that use a model report it.
  std::optional<std::string> model_error;
  BackendSettings backend;         // ORVEX_BACKEND and the backends' URLs, model and key
  HostedConfig hosted;             // ORVEX_API_URL, ORVEX_API_KEY, else the key saved for that catalogue
  double cost_per_hit_usd = 0;     // ORVEX_COST_PER_HIT_USD, else 0.0002
  ServeSettings serve;             // --port/ORVEX_PORT, --host/ORVEX_HOST, ORVEX_SERVE_TOKEN, ORVEX_SERVE_ORIGINS
  // ORVEX_SHARED, ORVEX_SHARED_TIMEOUT_MS, ORVEX_SHARED_PREFIX: nothing when
  // ORVEX_SHARED is unset, else the settings or what is wrong with them.
  std::optional<std::expected<SharedSettings, std::string>> shared;
};

// A variable's value as the bytes it holds; nothing only when it is unset. A
// variable set to the empty text gives the empty text. A set variable is never
// taken as unset: a value that must be text and is not UTF-8 is reported
// where it is used, naming the variable (a token is compared as its bytes).
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvironmentLookup process_environment();

// Every setting of the run, from the arguments and the environment given.
Config resolve_config(const Args& args, const EnvironmentLookup& environment);

}  // namespace orvex
