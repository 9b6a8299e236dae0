// market: the listings of the hosted catalogue, for people or (--json) programs.
#include <cstddef>
#include <iostream>
#include <string>
#include <string_view>

#include "main/catalogue.h"
#include "main/commands.h"

namespace orvex {
namespace {

// Width of the schema id column.
constexpr std::size_t kMarketIdWidth = 24;

// Number of characters (Unicode scalar values) of UTF-8 text.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The value as a JSON integer when it is one (either signedness), else 0.
Json integer_or_zero(const Json* value) {
  if (value && value->is_number_integer()) return *value;
  return 0;
}

}  // namespace

int cmd_market(const Context& ctx) {
  const Json body = request_or_fail(ctx.config.hosted, "GET", "/v1/listings");
  const Json* listings = member(body, "listings");
  if (ctx.args.flag("json")) {
    // For programs, and for the listing ids a paid recall names: each listing
    // as the catalogue gives it (id, model, schema_id, price_micros,
    // publisher, recalls), one compact object per line.
    if (listings && listings->is_array()) {
      for (const Json& listing : *listings) std::cout << compact(listing) << "\n";
    }
    return kExitSuccess;
  }
  if (!listings || !listings->is_array() || listings->empty()) {
    std::cout << "no listings\n";
    return kExitSuccess;
  }
  for (const Json& listing : *listings) {
    std::string id = string_or(listing, "schema_id", "");
    // Padded to the column width; a longer id is printed whole.
    const std::size_t length = character_count(id);
    if (length < kMarketIdWidth) id.append(kMarketIdWidth - length, ' ');
    std::cout << id << " " << money_member(listing, "price_micros") << "/recall  by "
              << string_or(listing, "publisher", "") << "  (" << compact(integer_or_zero(member(listing, "recalls")))
              << " recalls)\n";
  }
  return kExitSuccess;
}

}  // namespace orvex
