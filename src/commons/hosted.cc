#include "commons/hosted.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "commons/key_store.h"
#include "util/http.h"

namespace orvex {
namespace {

// "-"? whole "." six digits, from the decimal digits of a count of micros.
std::string dollars_from_digits(bool negative, std::string digits) {
  if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
  digits.insert(digits.size() - 6, 1, '.');
  if (negative && digits.find_first_not_of("0.") != std::string::npos) digits.insert(0, 1, '-');
  return digits;
}

// The error text of a reply with a failing status: the service's own message
// when it gives one, else the method, path and status.
std::string status_error(const Json& body, std::string_view method, std::string_view path, long status) {
  if (auto message = string_member(body, "message"); message && !message->empty()) return *message;
  return std::string(method) + " " + std::string(path) + " -> HTTP " + std::to_string(status);
}

std::string no_saved_key_help(const std::string& base_url, const std::vector<std::string>& others) {
  std::string saved_for;
  for (const std::string& other : others) saved_for += (saved_for.empty() ? "" : ", ") + other;
  return "no API key saved for " + base_url + " (saved keys go only to the catalogue that minted them: " +
         saved_for + ") — get one there with `orvex publish --remote`, or set ORVEX_API_KEY";
}

}  // namespace

HostedConfig hosted_config(std::string base_url, std::optional<std::string> api_key) {
  HostedConfig config;
  config.base_url = std::move(base_url);
  while (config.base_url.ends_with('/')) config.base_url.pop_back();
  if (api_key && !api_key->empty()) config.api_key = std::move(api_key);
  return config;
}

void apply_saved_key(HostedConfig& config, const std::filesystem::path& data_dir) {
  if (config.api_key) return;
  KeyLookup lookup = find_saved_key(data_dir, config.base_url);
  if (lookup.key) {
    config.api_key = std::move(lookup.key->key);
    if (!lookup.key->catalogue_recorded) config.key_catalogue_to_record = lookup.key->file;
  } else if (!lookup.other_catalogues.empty()) {
    config.no_saved_key_help = no_saved_key_help(config.base_url, lookup.other_catalogues);
  }
}

std::expected<HostedReply, std::string> hosted_request(const HostedConfig& config, std::string_view method,
                                                       std::string_view path, const std::optional<Json>& body,
                                                       const RequestOptions& options) {
  HttpRequest request;
  request.method = std::string(method);
  // The key only ever goes to the configured service: the URL is always its
  // base, and the HTTP client follows no redirects.
  request.url = config.base_url + std::string(path);
  request.headers.emplace_back("content-type", "application/json");
  if (config.api_key) request.headers.emplace_back("authorization", "Bearer " + *config.api_key);
  if (options.idempotency_key) request.headers.emplace_back("idempotency-key", *options.idempotency_key);
  if (body) request.body = compact(*body);

  auto response = options.session ? options.session->send(request) : http_send(request);
  if (!response) return std::unexpected(std::string(method) + " " + std::string(path) + " -> " + response.error());

  // A body that is empty or not JSON reads as the empty object, so callers
  // see missing members and fall back to their defaults.
  auto parsed = parse_json(response->body);
  Json reply_body = parsed ? std::move(*parsed) : Json::object();

  const long status = response->status;
  // A key file of unknown origin belongs, from now on, to the first
  // catalogue that answers it without refusing the key: not to one that was
  // never reached (a mistyped URL), nor to one that does not know it. Should
  // the record fail, the key still served this request, as it always did,
  // and is claimed again next time.
  if (config.api_key && config.key_catalogue_to_record && status != 401) {
    (void)record_key_catalogue(*config.key_catalogue_to_record, config.base_url);
  }
  if (status == 401 && !config.api_key && config.no_saved_key_help) {
    if (options.failed_status) *options.failed_status = 401;
    return std::unexpected(*config.no_saved_key_help);
  }
  if (status >= 400 && status != 402) {
    if (options.failed_status) *options.failed_status = static_cast<std::uint16_t>(status);
    return std::unexpected(status_error(reply_body, method, path, status));
  }
  return HostedReply{static_cast<std::uint16_t>(status), std::move(reply_body)};
}

std::string new_idempotency_key() {
  // The system's random source (getrandom), 32 bits at a time.
  std::random_device source;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (int word = 0; word < 4; ++word) {
    std::uint32_t bits = source();
    for (int digit = 0; digit < 8; ++digit, bits >>= 4) key += kHex[bits & 0xF];
  }
  return key;
}

std::expected<WriteKey, std::string> ensure_write_key(const HostedConfig& config,
                                                      const std::filesystem::path& data_dir) {
  HostedConfig with_key = config;
  apply_saved_key(with_key, data_dir);
  if (with_key.api_key) {
    return WriteKey{.key = *with_key.api_key, .catalogue_to_record = with_key.key_catalogue_to_record};
  }
  return mint_write_key(config, data_dir);
}

std::expected<WriteKey, std::string> mint_write_key(const HostedConfig& config,
                                                    const std::filesystem::path& data_dir) {
  HostedConfig without_key = config;
  without_key.api_key.reset();
  without_key.key_catalogue_to_record.reset();
  auto reply = hosted_request(without_key, "POST", "/v1/keys", Json::object());
  if (!reply) return std::unexpected(reply.error());
  auto key = string_member(reply->body, "key");
  if (!key) return std::unexpected("no key in response");
  const std::string account = string_or(reply->body, "account", "");

  WriteKey minted{.key = *key};
  // Owner-only from the first byte, beside the keys of other catalogues
  // (which stay: each still opens its own account).
  const SavedKeyFile saved = save_minted_key(data_dir, config.base_url, *key);
  if (saved.error) {
    // The key still serves this run; say so rather than point at a file
    // that does not hold it.
    minted.save_failure = "orvex: could not save the write key to " + saved.file.string() + ": " + *saved.error +
                          " — it is used for this run only\n";
  }
  minted.minted = "minted a free write key (account " + account + ") → " + saved.file.string() + "\n";
  return minted;
}

std::string format_micros(std::int64_t micros) {
  const bool negative = micros < 0;
  // Negating in unsigned arithmetic keeps the lowest value exact.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
  return dollars_from_digits(negative, std::to_string(magnitude));
}

std::optional<std::string> format_money(const Json& micros) {
  if (micros.is_number_unsigned()) return dollars_from_digits(false, std::to_string(micros.get<std::uint64_t>()));
  if (micros.is_number_integer()) return format_micros(micros.get<std::int64_t>());
  if (!micros.is_number_float()) return std::nullopt;
  const double value = micros.get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  // A micro is the smallest amount; a fraction of one is rounded away. The
  // rounded value is a whole number, so its fixed-point digits are exact.
  const double whole = std::round(value);
  char digits[400];  // the largest double has 309 integer digits
  std::snprintf(digits, sizeof digits, "%.0f", std::fabs(whole));
  return dollars_from_digits(std::signbit(whole), digits);
}

}  // namespace orvex
