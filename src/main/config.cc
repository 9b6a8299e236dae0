#include "main/config.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "util/text.h"

namespace orvex {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// Whether the whole text is a plain decimal number: an optional sign, digits
// with an optional fraction (at least one digit in all), and an optional
// exponent. No spaces, no "inf" or "nan", no hexadecimal.
bool is_decimal_number(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t integer_end = skip_digits(text, at);
  std::size_t digits = integer_end - at;
  at = integer_end;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction_end = skip_digits(text, at + 1);
    digits += fraction_end - (at + 1);
    at = fraction_end;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exponent_end = skip_digits(text, at);
    if (exponent_end == at) return false;
    at = exponent_end;
  }
  return at == text.size();
}

// The number the text spells, when it is a plain decimal number that a
// 64-bit float can hold.
std::optional<double> parse_decimal(std::string_view text) {
  if (!is_decimal_number(text)) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string unusable_text(std::string_view name) {
  return std::string(name) + " is set but is not valid UTF-8 text";
}

std::string value_or(const EnvironmentLookup& environment, std::string_view name, std::string_view fallback) {
  return environment(name).value_or(std::string(fallback));
}

// ORVEX_DIR when set (even empty), else $HOME/.orvex, else ./.orvex.
std::filesystem::path data_dir_from(const EnvironmentLookup& environment) {
  if (auto dir = environment("ORVEX_DIR")) return *dir;
  if (auto home = environment("HOME")) return std::filesystem::path(*home) / ".orvex";
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  return error ? std::filesystem::path(".orvex") : cwd / ".orvex";
}

std::string model_from(const Args& args, const EnvironmentLookup& environment) {
  if (auto model = args.opt("model")) return *model;
  return value_or(environment, "ORVEX_MODEL", "default");
}

// A model name is one line of the fingerprint input, so it may not hold a line feed.
std::optional<std::string> model_error_of(const Args& args, const std::string& model) {
  // A model name is text in the fingerprint and in ledger lines; bytes that
  // are not UTF-8 cannot be written there.
  if (!args.opt("model") && !is_valid_utf8(model)) return unusable_text("ORVEX_MODEL");
  if (model.find('\n') == std::string::npos) return std::nullopt;
  return "the model name may not contain a line feed";
}

BackendSettings backend_from(const EnvironmentLookup& environment) {
  BackendSettings backend;
  backend.name = value_or(environment, "ORVEX_BACKEND", kDefaultBackend);
  backend.local_url = value_or(environment, "ORVEX_LOCAL_URL", kDefaultLocalUrl);
  backend.zarn_url = value_or(environment, "ORVEX_ZARN_URL", kDefaultZarnUrl);
  backend.zarn_model = value_or(environment, "ORVEX_ZARN_MODEL", kDefaultHostedModel);
  // The model name goes into a JSON request, which holds text only.
  if (!is_valid_utf8(backend.zarn_model)) backend.problem = unusable_text("ORVEX_ZARN_MODEL");
  // PELLORY_API_KEY wins whenever it is set, even to the empty text.
  backend.zarn_key = environment("PELLORY_API_KEY");
  if (!backend.zarn_key) backend.zarn_key = environment("ZARN_API_KEY");
  if (const auto timeout = environment("ORVEX_BACKEND_TIMEOUT_S")) {
    const auto seconds = parse_decimal(*timeout);
    // At least a millisecond, at most a year: a bound outside is no bound anyone means.
    if (seconds && *seconds >= 0.001 && *seconds <= 31'536'000) {
      backend.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(*seconds * 1000 + 0.5));
    } else {
      backend.timeout_problem = "ORVEX_BACKEND_TIMEOUT_S must be a number of seconds from 0.001 to 31536000";
    }
  }
  return backend;
}

// A cost that is not a plain decimal number is the default.
double cost_per_hit_from(const EnvironmentLookup& environment) {
  const std::optional<std::string> text = environment("ORVEX_COST_PER_HIT_USD");
  if (!text) return kDefaultCostPerHit;
  return parse_decimal(*text).value_or(kDefaultCostPerHit);
}

// --port, else ORVEX_PORT, else 9000 (a value that is not a port counts as
// absent); --host, else ORVEX_HOST, else 127.0.0.1; ORVEX_SERVE_TOKEN when
// set and not empty; the origins listed in ORVEX_SERVE_ORIGINS.
ServeSettings serve_from(const Args& args, const EnvironmentLookup& environment) {
  ServeSettings serve;
  std::optional<std::uint16_t> port;
  if (const auto option = args.opt("port")) port = parse_port(*option);
  if (!port) {
    if (const auto variable = environment("ORVEX_PORT")) port = parse_port(*variable);
  }
  serve.port = port.value_or(kDefaultServePort);
  if (const auto host = args.opt("host")) {
    serve.host = *host;
  } else {
    serve.host = value_or(environment, "ORVEX_HOST", kDefaultServeHost);
  }
  if (auto token = environment("ORVEX_SERVE_TOKEN"); token && !token->empty()) serve.token = std::move(token);
  serve.allowed_origins = parse_origin_list(environment("ORVEX_SERVE_ORIGINS").value_or(""));
  serve.metrics = environment("ORVEX_SERVE_METRICS") == "1";
  if (const auto calls = environment("ORVEX_SERVE_BACKEND_CALLS")) {
    std::size_t parsed = 0;
    // Digits only: an unsigned number takes no sign, no blank and no empty text.
    const auto [end, error] = std::from_chars(calls->data(), calls->data() + calls->size(), parsed);
    if (error == std::errc() && end == calls->data() + calls->size() && parsed > 0) {
      serve.backend_calls = parsed;
    } else {
      serve.problem = "ORVEX_SERVE_BACKEND_CALLS must be a positive integer";
    }
  }
  serve.ui = environment("ORVEX_SERVE_UI") == "1";
  return serve;
}

// Nothing when ORVEX_SHARED is unset or empty (no shared tier, as an empty
// ORVEX_API_KEY is no key); else the settings or why they cannot be used.
std::optional<std::expected<SharedSettings, std::string>> shared_from(const EnvironmentLookup& environment) {
  const auto address = environment("ORVEX_SHARED");
  if (!address || address->empty()) return std::nullopt;
  const auto timeout = environment("ORVEX_SHARED_TIMEOUT_MS");
  const auto prefix = environment("ORVEX_SHARED_PREFIX");
  for (const auto& [name, value] : {std::pair{"ORVEX_SHARED", address}, std::pair{"ORVEX_SHARED_TIMEOUT_MS", timeout},
                                    std::pair{"ORVEX_SHARED_PREFIX", prefix}}) {
    if (value && !is_valid_utf8(*value)) return std::unexpected(unusable_text(name));
  }
  return parse_shared_settings(*address, timeout ? std::optional<std::string_view>(*timeout) : std::nullopt,
                               prefix ? std::optional<std::string_view>(*prefix) : std::nullopt);
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Config resolve_config(const Args& args, const EnvironmentLookup& environment) {
  Config config;
  config.data_dir = data_dir_from(environment);
  config.model = model_from(args, environment);
  config.model_error = model_error_of(args, config.model);
  config.backend = backend_from(environment);
  config.hosted = hosted_config(value_or(environment, "ORVEX_API_URL", kDefaultApiUrl), environment("ORVEX_API_KEY"));
  // Without a key in the environment, the key a previous publish saved for
  // this catalogue is sent; it is never minted here (only publish --remote mints one).
  apply_saved_key(config.hosted, config.data_dir);
  config.cost_per_hit_usd = cost_per_hit_from(environment);
  config.serve = serve_from(args, environment);
  config.shared = shared_from(environment);
  return config;
}

}  // namespace orvex
