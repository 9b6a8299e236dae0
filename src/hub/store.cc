/*
 * Picks the database driver from the URL's prefix and holds the rules a recall is priced by, free
 * of any database access. choose_record selects a candidate, payment_refusal then tests its price
 * against the request and wallet, and sums_hold tells whether an amount can still be added to
 * running totals. None of them keeps state between calls.
 */
#include "hub/store.h"

#include <algorithm>
#include <cstdint>

#include "hub/keys.h"
#include "hub/postgres_store.h"
#include "hub/sqlite_store.h"

namespace orvex::hub {

std::expected<std::unique_ptr<Store>, std::string> open_store(const std::string& url, StoreCreation creation) {
  if (url.starts_with("sqlite:")) {
    const std::string path = url.substr(7);
    if (path.empty()) return std::unexpected("--db sqlite: needs a file path, such as sqlite:/var/lib/orvex-hub/hub.db");
    return open_sqlite_store(path, creation);
  }
  // The whole URL is passed on, prefix included, and `creation` has no effect here.
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) return open_postgres_store(url);
  return std::unexpected("--db must be sqlite:PATH or a postgresql:// URL");
}

RecallChoice choose_record(const std::string& caller, const std::vector<RecallCandidate>& candidates) {
  if (candidates.empty()) return {};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].publisher == caller) return {RecallChoice::Kind::free_hit, i};
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& listing = candidates[i].listing;
    if (!listing || listing->price_micros == 0) return {RecallChoice::Kind::free_hit, i};
  }
  // The loop above returned on a missing or zero-priced listing, so every listing dereferenced
  // below exists.
  std::size_t cheapest = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const Listing& a = *candidates[i].listing;
    const Listing& b = *candidates[cheapest].listing;
    // Equal prices go to the smaller id, so the candidates' order does not decide who is paid.
    if (a.price_micros < b.price_micros || (a.price_micros == b.price_micros && a.id < b.id)) cheapest = i;
  }
  return {RecallChoice::Kind::priced, cheapest};
}

std::optional<RecallOutcome::Short> payment_refusal(const RecallRequest& request, std::int64_t price,
                                                    std::int64_t balance) {
  // The first failing check names the reason: a price over the limit is reported even when the
  // balance is short too.
  if (!request.listing_id) return RecallOutcome::Short::listing;
  if (request.max_price_micros && price > *request.max_price_micros) return RecallOutcome::Short::max_price;
  if (balance < price) return RecallOutcome::Short::balance;
  return std::nullopt;
}

bool sums_hold(std::int64_t amount, std::initializer_list<std::int64_t> sums) {
  // Subtracting avoids the overflow that `sum + amount` could cause; this needs `amount` to be
  // zero or more.
  return std::all_of(sums.begin(), sums.end(), [&](std::int64_t sum) { return sum <= INT64_MAX - amount; });
}

std::string random_id(const std::string& prefix) {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  const std::string bytes = random_hex(10);
  std::string id = prefix;
  for (std::size_t i = 0; i < 10; ++i) {
    const int value = std::stoi(bytes.substr(i * 2, 2), nullptr, 16);
    // 256 is a multiple of 32, so each character is equally likely for a uniform byte; "2b" is 43,
    // giving index 11, 'm'.
    id += kAlphabet[value % 32];
  }
  return id;
}

}  // namespace orvex::hub
