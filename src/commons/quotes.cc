/*
 * Stores and looks up quoted prices in one JSON file, which is read afresh on each call. Both
 * directions start from read_quotes, so with a damaged file a lookup finds nothing and a store
 * begins again from an empty object.
 */
#include "commons/quotes.h"

#include <system_error>

#include "util/files.h"
#include "util/json.h"

namespace orvex {
namespace {

constexpr std::string_view kQuotesFileName = "quotes.json";

std::filesystem::path quotes_file(const std::filesystem::path& data_dir) { return data_dir / kQuotesFileName; }

// The file's object; the empty object when it is missing, unreadable or damaged.
Json read_quotes(const std::filesystem::path& data_dir) {
  auto text = read_text_file(quotes_file(data_dir));
  if (!text) return Json::object();
  auto quotes = parse_json(*text);
  if (!quotes || !quotes->is_object()) return Json::object();
  return std::move(*quotes);
}

}  // namespace

std::optional<std::int64_t> quoted_price(const std::filesystem::path& data_dir, std::string_view base_url,
                                         std::string_view listing_id) {
  const Json quotes = read_quotes(data_dir);
  const Json* catalogue = member(quotes, base_url);
  if (catalogue == nullptr) return std::nullopt;
  return int64_member(*catalogue, listing_id);
}

std::expected<void, std::string> keep_quote(const std::filesystem::path& data_dir, std::string_view base_url,
                                            std::string_view listing_id, std::int64_t price_micros) {
  Json quotes = read_quotes(data_dir);
  // Indexing with a new URL adds a null entry; the check below turns that, or a value of the wrong
  // kind, into an object before the price goes in.
  Json& catalogue = quotes[std::string(base_url)];
  if (!catalogue.is_object()) catalogue = Json::object();
  catalogue[std::string(listing_id)] = price_micros;
  // A failure here is dropped, as the caller gets the result of replace_file.
  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  return replace_file(quotes_file(data_dir), compact(quotes) + "\n", 0600);
}

}  // namespace orvex
