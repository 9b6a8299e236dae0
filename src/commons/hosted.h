// The client of the hosted catalogue service: where it is, which key is sent,
// how a request's answer or failure becomes a value, and minting a write key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace orvex {

class HttpSession;

// Default base URL of the hosted catalogue (ORVEX_API_URL overrides it).
inline constexpr std::string_view kDefaultApiUrl = "https://hub.orvex.example/api";

struct HostedConfig {
  std::string base_url{kDefaultApiUrl};  // every trailing "/" removed
  // ORVEX_API_KEY when set and not empty (sent wherever base_url points),
  // else the key saved for base_url's catalogue (apply_saved_key).
  std::optional<std::string> api_key;
  // A saved key file whose catalogue is not recorded yet: the first request
  // that sends its key and is answered without a refusal of it (401)
  // records base_url as that catalogue.
  std::optional<std::filesystem::path> key_catalogue_to_record;
  // When keys are saved only for other catalogues: what a refusal for want
  // of a key (401) tells the user instead of the service's text.
  std::optional<std::string> no_saved_key_help;
};

struct HostedReply {
  std::uint16_t status = 0;
  Json body;  // the empty object when the body is empty or not JSON
};

// The configuration for a base URL and a key as given: trailing "/"s go, an
// empty key is no key.
HostedConfig hosted_config(std::string base_url, std::optional<std::string> api_key);

// Fills in the saved key for the configuration's catalogue, when it has no
// key yet: the key minted there, else a key file whose catalogue is not
// recorded (taken for this one). A key saved for another catalogue is never
// taken; no_saved_key_help then says so.
void apply_saved_key(HostedConfig& config, const std::filesystem::path& data_dir);

// How one request is sent, besides what it is.
struct RequestOptions {
  // The kept-alive connection to send it on; a connection of its own when null.
  HttpSession* session = nullptr;
  // Sent as the Idempotency-Key header: a request that moves money and is
  // sent again with the same key moves it once.
  std::optional<std::string> idempotency_key;
  // Where to put the status of a reply that fails the request (401 and so
  // on); left alone when the request succeeds or no reply came.
  std::uint16_t* failed_status = nullptr;
};

// Sends one request to base_url + path. Statuses below 400 and 402 are
// replies; others fail with the service's "message" or "METHOD /path -> HTTP n"
// (a 401 to a request sent without a key, while keys are saved for other
// catalogues, with no_saved_key_help); an unreachable service fails with
// "METHOD /path -> " and the description. A key whose catalogue is to be
// recorded is recorded once the catalogue answered without refusing it.
std::expected<HostedReply, std::string> hosted_request(const HostedConfig& config, std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<Json>& body = std::nullopt,
                                                       const RequestOptions& options = {});

// A fresh random key for one logical request that moves money (128 bits, hex).
std::string new_idempotency_key();

// A write key and what the caller should tell the user about it.
struct WriteKey {
  std::string key;
  std::optional<std::string> minted;        // a line for standard output when minted now
  std::optional<std::string> save_failure;  // a line for standard error when it could not be saved
  // A saved key file whose catalogue is not recorded yet (see HostedConfig).
  std::optional<std::filesystem::path> catalogue_to_record;
};

// The key to write with: the configured one, else the key saved for the
// catalogue (commons/key_store.h), else one newly minted there and saved
// owner-only beside the others. Prints nothing.
std::expected<WriteKey, std::string> ensure_write_key(const HostedConfig& config,
                                                      const std::filesystem::path& data_dir);

// Mints a key at the configuration's catalogue (asking without any key) and
// saves it as ensure_write_key does, whatever keys are saved already.
std::expected<WriteKey, std::string> mint_write_key(const HostedConfig& config,
                                                    const std::filesystem::path& data_dir);

// Micros as dollars with six decimals: 1200 -> "0.001200". Integer
// arithmetic throughout, so every 64-bit amount prints exactly.
std::string format_micros(std::int64_t micros);

// A money member's value as dollars: integers exactly (unsigned ones too), a
// number with a fraction rounded to the nearest micro; nothing when the value
// is not a number.
std::optional<std::string> format_money(const Json& micros);

}  // namespace orvex
