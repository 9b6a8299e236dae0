// The prices this machine was quoted for listings (a catalogue's answer that
// a recall must be paid for), kept in the data directory so that a later
// paid recall is never charged more than the price the buyer last saw.
//
// The file `quotes.json` (owner-only) is a JSON object: for each catalogue's
// base URL, an object from listing id to the quoted price in micros.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// The price last quoted for the listing by the catalogue; nothing when none
// was, or the file cannot be read.
std::optional<std::int64_t> quoted_price(const std::filesystem::path& data_dir, std::string_view base_url,
                                         std::string_view listing_id);

// Keeps a quote, replacing an earlier one for the same listing; the file is
// replaced whole, so a crash leaves the old quotes or the new ones.
std::expected<void, std::string> keep_quote(const std::filesystem::path& data_dir, std::string_view base_url,
                                            std::string_view listing_id, std::int64_t price_micros);

}  // namespace orvex
