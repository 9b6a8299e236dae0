// Door: raw HTTP requests to the catalogue's API (orvex-hub), on a SQLite
// store in a scratch file that already holds two accounts with money, a
// schema, decisions and a priced listing.
// Input: one or more HTTP/1.1 requests one after another (request line,
// header lines, an empty line, then as many body bytes as Content-Length
// says), split here the way the hub's listener hands them over: method,
// path without its query, the Authorization header, the body. In a body,
// "@LISTING@" stands for the id of the seller's listing, which the store
// draws at random. The input's length modulo 4 picks the hub's policy: 0 both
// minting and deposits open, 1 keys by the operator only, 2 deposits by the
// operator only, 3 both by the operator.
// Properties, from the API's route table and its description
// (docs/openapi/orvex-hub.yaml, read at start and checked against the table):
// - no request throws (the listener would answer 500) or trips a sanitizer;
// - every status is one the description lists for that method and path, 404
//   for a path it does not have, 405 (with Allow) for another method on one
//   it has; the store here is healthy, so a 503 is a request the store
//   failed on, which is a fault too;
// - every error reply says why ("message"), a 402 with the price; a recall
//   naming its listing gets 402 only when the wallet holds less than the price;
// - a hub whose keys or deposits are the operator's mints no key and takes
//   no deposit over the API;
// - a request without a valid key changes no table, but for a minted key
//   (201), which only adds rows; a refused request (400, 401, 402, 403, 404,
//   405, 409, 429) changes no table whoever sends it, nor does a GET;
// - the money balances after every request: deposits = balances + charges,
//   charges = earnings, no balance below zero; and it moves only through a
//   paid recall (by the charged_micros of its reply) or a deposit (by the
//   micros it names).
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "hub/api.h"
#include "hub/keys.h"
#include "hub/store.h"
#include "util/json.h"

using namespace orvex;
using orvex::fuzz::require;

namespace {

// The fixture's keys, in the form the hub mints.
const std::string kSellerKey = "ohk_" + std::string(64, 'a');
const std::string kBuyerKey = "ohk_" + std::string(64, 'b');
constexpr std::size_t kMaxRequestsPerInput = 8;

// ---- The statuses the API's description allows, per method and path ----

using StatusTable = std::map<std::pair<std::string, std::string>, std::set<int>>;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The description is written in one regular shape: a path at two spaces
// ("  /v1/recall:"), its methods at four ("    post:"), their statuses at eight
// ("        \"200\":"); that is all this reads of it.
StatusTable read_statuses(const std::filesystem::path& description) {
  StatusTable table;
  const std::string text = fuzz::read_file_bytes(description);
  require(!text.empty(), "the API's description is readable", description.string());
  bool in_paths = false;
  std::string path, method;
  for (std::string_view line : fuzz::split(text, '\n')) {
    if (!line.empty() && line[0] != ' ') {
      in_paths = line == "paths:";
      continue;
    }
    if (!in_paths) continue;
    if (line.starts_with("  /") && line.ends_with(":")) {
      path = std::string(line.substr(2, line.size() - 3));
      method.clear();
    } else if (line.size() > 5 && line.starts_with("    ") && line[4] != ' ' && line.ends_with(":")) {
      method = upper(std::string(line.substr(4, line.size() - 5)));
    } else if (line.starts_with("        \"") && !method.empty() && line.size() >= 14 && line[12] == '"') {
      table[{method, path}].insert(std::atoi(std::string(line.substr(9, 3)).c_str()));
    }
  }
  for (const auto& [route_method, route_path] : hub::route_table()) {
    require(table.contains({std::string(route_method), std::string(route_path)}),
            "every route of the table is in the API's description",
            std::string(route_method) + " " + std::string(route_path));
  }
  return table;
}

const StatusTable& statuses() {
  static const StatusTable table = read_statuses(ORVEX_HUB_API_DESCRIPTION);
  return table;
}

// The route's path below the API's prefix, as the hub resolves it: under
// /api, and /health and /metrics at the root as well.
std::optional<std::string> api_path(const std::string& path) {
  const std::string prefix(hub::kApiPrefix);
  if (path == prefix) return std::string();
  if (path.starts_with(prefix + "/")) return path.substr(prefix.size());
  if (path == "/health" || path == "/metrics") return path;
  return std::nullopt;
}

// ---- Raw bytes to the requests the listener hands to the API ----

struct RawRequest {
  hub::ApiRequest api;
  bool complete = false;  // a request line with a method and a target
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Takes one request off the front of `bytes`. The head ends at the first
// empty line (CRLF or LF); the body is Content-Length bytes (a missing,
// malformed or too large length leaves it empty, as the listener refuses
// those before the API sees them).
RawRequest take_request(std::string_view& bytes, const std::string& listing_id) {
  RawRequest taken;
  std::size_t head_end = bytes.find("\r\n\r\n");
  std::size_t separator = 4;
  if (const auto lf = bytes.find("\n\n"); lf != std::string_view::npos && lf < head_end) {
    head_end = lf;
    separator = 2;
  }
  std::string_view head = bytes.substr(0, head_end);
  bytes = head_end == std::string_view::npos ? std::string_view() : bytes.substr(head_end + separator);

  const auto lines = fuzz::split(head, '\n');
  const auto words = fuzz::split(trim(lines[0]), ' ');
  if (words.size() < 2 || words[0].empty() || words[1].empty()) return taken;
  taken.complete = true;
  taken.api.method = std::string(words[0]);
  const std::string_view target = words[1];
  taken.api.path = std::string(target.substr(0, target.find('?')));
  taken.api.peer = "127.0.0.1";
  std::size_t length = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = lines[i].substr(0, colon);
    const std::string_view value = trim(lines[i].substr(colon + 1));
    if (same_name(name, "Authorization")) taken.api.authorization = std::string(value);
    if (same_name(name, "Content-Length") && !value.empty() && value.size() < 8 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      length = std::min<std::size_t>(std::stoul(std::string(value)), bytes.size());
  }
  taken.api.body = std::string(bytes.substr(0, length));
  bytes.remove_prefix(length);
  replace_all(taken.api.body, "@LISTING@", listing_id);
  return taken;
}

// ---- The store's tables, read beside the hub's own connection ----

// Every row of every table, as text with each value's type; rows sorted, so
// only a change of content shows.
using Tables = std::map<std::string, std::multiset<std::string>>;

Tables read_tables(sqlite3* db) {
  Tables tables;
  std::vector<std::string> names;
  sqlite3_stmt* list = nullptr;
  require(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &list, nullptr) ==
              SQLITE_OK,
          "listing the store's tables", sqlite3_errmsg(db));
  while (sqlite3_step(list) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
  sqlite3_finalize(list);
  for (const std::string& name : names) {
    sqlite3_stmt* rows = nullptr;
    const std::string sql = "SELECT * FROM \"" + name + "\"";
    require(sqlite3_prepare_v2(db, sql.c_str(), -1, &rows, nullptr) == SQLITE_OK, "reading a table",
            sqlite3_errmsg(db));
    auto& kept = tables[name];
    while (sqlite3_step(rows) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(rows); ++column) {
        row += std::to_string(sqlite3_column_type(rows, column)) + ":";
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(rows, column));
        row.append(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(rows, column)));
        row += '\x1f';
      }
      kept.insert(std::move(row));
    }
    sqlite3_finalize(rows);
  }
  return tables;
}

// Whether `after` holds every row of `before` (rows only added).
bool only_added(const Tables& before, const Tables& after) {
  for (const auto& [name, rows] : before) {
    const auto found = after.find(name);
    if (found == after.end()) return false;
    if (!std::includes(found->second.begin(), found->second.end(), rows.begin(), rows.end())) return false;
  }
  return true;
}

// ---- The store a request meets ----

struct Fixture {
  fuzz::ScratchDir dir;
  std::unique_ptr<hub::Store> store;
  sqlite3* reader = nullptr;
  std::string listing_id;

  Fixture() {
    const auto path = dir.path() / "hub.db";
    auto opened = hub::open_store("sqlite:" + path.string());
    require(opened.has_value(), "opening a scratch store", opened ? "" : std::string_view(opened.error()));
    store = std::move(*opened);
    const std::string seller = store->create_account(hub::key_digest(kSellerKey), "seller").value();
    const std::string buyer = store->create_account(hub::key_digest(kBuyerKey), "buyer").value();
    const std::string schema =
        R"({"id":"fz.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","technical"]}}})";
    store->put_schema("fz.route", 1, schema, seller).value();
    const std::string sold(64, '1'), free_of_buyer(64, '2');
    store->put_decision({seller, sold, "m1", "fz.route", 1, R"({"queue":"billing"})", 0.5}).value();
    store->put_decision({buyer, free_of_buyer, "m1", "fz.route", 1, R"({"queue":"technical"})", std::nullopt}).value();
    listing_id = store->put_listing(seller, "fz.route", "m1", 1500).value().id;
    require(store->deposit(buyer, 5000).value().has_value(), "the fixture's deposit");
    require(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
            "opening the store's file to read its tables", path.string());
  }
  ~Fixture() { sqlite3_close(reader); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
};

// Whether the header carries one of the keys this input may hold.
bool has_valid_key(const std::string& authorization, const std::set<std::string>& keys) {
  const auto space = authorization.find(' ');
  if (space == std::string::npos || !same_name(std::string_view(authorization).substr(0, space), "Bearer"))
    return false;
  return keys.contains(std::string(trim(std::string_view(authorization).substr(space + 1))));
}

void check_status(const hub::ApiRequest& request, const hub::ApiReply& reply) {
  const std::string shown = request.method + " " + request.path + " -> " + std::to_string(reply.status) + " " +
                            compact(reply.body);
  require(reply.status != 500 && reply.status != 503, "a healthy store answers every request without failing", shown);
  const auto below = api_path(request.path);
  const std::string path = below.value_or("");
  if (const auto route = statuses().find({request.method, path}); below && route != statuses().end()) {
    require(route->second.contains(reply.status), "a route answers a status its description lists", shown);
    return;
  }
  bool path_known = false;
  for (const auto& [key, listed] : statuses()) path_known = path_known || (below && key.second == path);
  if (path_known) {
    require(reply.status == 405, "another method on a known path answers 405", shown);
    const bool has_allow = std::any_of(reply.headers.begin(), reply.headers.end(),
                                       [](const auto& header) { return header.first == "Allow"; });
    require(has_allow, "a 405 says which methods the path allows", shown);
  } else {
    require(reply.status == 404 || reply.status == 405, "an unknown path answers 404", shown);
  }
}

void check_body(const hub::ApiReply& reply) {
  if (reply.text || reply.status < 400) return;
  require(reply.body.is_object(), "an error reply is a JSON object", compact(reply.body));
  const Json* message = member(reply.body, "message");
  require(message != nullptr && message->is_string() && !message->get_ref<const std::string&>().empty(),
          "an error reply says why", compact(reply.body));
  if (reply.status == 402) {
    const Json* listing = member(reply.body, "listing");
    require(listing != nullptr && listing->is_object() && member(*listing, "price_micros") != nullptr,
            "a 402 says what the recall costs", compact(reply.body));
  }
}

hub::MoneyTotals check_money(hub::Store& store, std::string_view after) {
  const auto totals = store.money_totals();
  require(totals.has_value(), "the money totals can be read", totals ? "" : std::string_view(totals.error().text));
  require(totals->balanced(), "the money balances after every request",
          std::string(after) + "\ndeposits " + std::to_string(totals->deposits) + " balances " +
              std::to_string(totals->balances) + " charges " + std::to_string(totals->charges) + " earnings " +
              std::to_string(totals->earnings) + " lowest balance " + std::to_string(totals->lowest_balance));
  return *totals;
}

// Money moves only through a paid recall, by the price its reply says was
// charged, and through a deposit, by the micros the request named.
void check_money_moved(const hub::ApiRequest& request, const hub::ApiReply& reply, const hub::MoneyTotals& before,
                       const hub::MoneyTotals& after, const std::string& shown) {
  const auto path = api_path(request.path);
  std::int64_t charged = 0, deposited = 0;
  if (reply.status == 200 && request.method == "POST" && path == "/v1/recall") {
    const Json* value = member(reply.body, "charged_micros");
    require(value != nullptr && value->is_number_integer(), "a recall says what it charged", shown);
    charged = value->get<std::int64_t>();
  }
  if (reply.status == 200 && request.method == "POST" && path == "/v1/wallet/deposit")
    deposited = parse_json(request.body).value().at("micros").get<std::int64_t>();
  require(after.charges - before.charges == charged, "the charges grow by what the reply says was charged", shown);
  require(after.deposits - before.deposits == deposited, "the deposits grow by the micros deposited", shown);
}

// A recall that names its listing is refused for money only when the wallet
// holds less than the price (a wallet holding exactly the price buys it).
// Only for a body of the recall's members alone: another member may be a
// condition of the buyer's own (a highest price) that refuses it too.
void check_payment_refused(const hub::ApiRequest& request, const hub::ApiReply& reply, const std::string& shown) {
  const auto body = parse_json(request.body);
  if (!body || !body->is_object()) return;
  for (const auto& [name, value] : body->items()) {
    if (name != "fingerprint" && name != "model" && name != "schema_id" && name != "listing_id") return;
  }
  const Json* listing_id = member(*body, "listing_id");
  if (listing_id == nullptr || !listing_id->is_string()) return;
  const Json* balance = member(reply.body, "balance_micros");
  const Json* listing = member(reply.body, "listing");
  const Json* price = listing != nullptr && listing->is_object() ? member(*listing, "price_micros") : nullptr;
  require(balance != nullptr && balance->is_number_integer() && price != nullptr && price->is_number_integer(),
          "a 402 says the balance and the price", shown);
  require(balance->get<std::int64_t>() < price->get<std::int64_t>(),
          "a recall naming its listing is refused only when the wallet holds less than the price", shown);
}

bool is_refusal(int status) {
  static const std::set<int> kRefusals{400, 401, 402, 403, 404, 405, 409, 429};
  return kRefusals.contains(status);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  statuses();  // a description that does not match the table fails at once
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::bytes_of(data, size);
  Fixture fixture;
  hub::ServiceState state;
  state.policy.open_minting = size % 4 == 0 || size % 4 == 2;
  state.policy.open_deposits = size % 4 == 0 || size % 4 == 1;
  hub::HubMetrics metrics;
  state.metrics = &metrics;
  std::set<std::string> keys{kSellerKey, kBuyerKey};

  for (std::size_t n = 0; n < kMaxRequestsPerInput && !bytes.empty(); ++n) {
    const RawRequest raw = take_request(bytes, fixture.listing_id);
    if (!raw.complete) continue;
    const hub::ApiRequest& request = raw.api;
    const Tables before = read_tables(fixture.reader);
    const hub::MoneyTotals money_before = check_money(*fixture.store, "before the request");
    hub::ApiReply reply;
    try {
      reply = hub::handle_request(request, *fixture.store, state);
    } catch (const std::exception& e) {
      fuzz::property_failed("no request throws (the listener would answer 500)", request.method + " " + request.path +
                                                                                   ": " + e.what());
    }
    const std::string shown = request.method + " " + request.path + " -> " + std::to_string(reply.status) + " " +
                              (reply.text ? *reply.text : compact(reply.body));
    check_status(request, reply);
    check_body(reply);
    const auto path = api_path(request.path);
    if (!state.policy.open_minting && path == "/v1/keys")
      require(reply.status != 201, "a hub whose keys are the operator's mints none over the API", shown);
    if (!state.policy.open_deposits && path == "/v1/wallet/deposit")
      require(reply.status != 200, "a hub whose deposits are the operator's takes none over the API", shown);
    if (reply.status == 402) check_payment_refused(request, reply, shown);

    const Tables after = read_tables(fixture.reader);
    const bool keyed = has_valid_key(request.authorization, keys);
    if (is_refusal(reply.status)) {
      require(after == before, "a refused request changes no table", shown);
    } else if (request.method == "GET") {
      require(after == before, "a GET only reads", shown);
    } else if (!keyed && reply.status == 201 && path == "/v1/keys") {
      require(only_added(before, after), "minting a key only adds rows", shown);
    } else if (!keyed) {
      require(after == before, "a request without a valid key changes no table", shown);
    }
    if (reply.status == 201 && member(reply.body, "key") != nullptr && reply.body["key"].is_string())
      keys.insert(reply.body["key"].get<std::string>());
    check_money_moved(request, reply, money_before, check_money(*fixture.store, shown), shown);
  }
  // What was counted in memory reaches the store, and the money still balances.
  require(state.usage.flush(*fixture.store).has_value(), "the usage counts are written");
  check_money(*fixture.store, "after the usage was written");
  return 0;
}
