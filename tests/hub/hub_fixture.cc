/*
 * Starts a hub as a child process, learns its port from the first line it prints, and sends it
 * requests over HTTP. A test first makes a store URL, then a HubProcess on it, and can then have
 * make_market fill the hub through its public API. SQL can also be run on the same store beside
 * the hub, which is why that path waits for locks. A constructed HubProcess has a nonzero port, as
 * the constructor throws otherwise.
 */
#include "hub_fixture.h"

#include <httplib.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

namespace orvex::hub {

std::string hub_binary() { return ORVEX_HUB_BINARY; }

// The SQLite name is fixed, so two calls with the same dir give the same store. PostgreSQL ignores
// dir and gets a new database from each call.
std::string fresh_store_url(Backend backend, const std::filesystem::path& dir) {
  if (backend == Backend::sqlite) return "sqlite:" + (dir / "hub.db").string();
  return testkit::PostgresServer::shared().create_database();
}

void run_sql(const std::string& url, const std::string& sql) {
  if (url.starts_with("sqlite:")) {
    // Through SQLite itself, which keeps the locks of the process's other
    // connections to the file when this one closes.
    sqlite3* db = nullptr;
    // substr(7) drops the "sqlite:" prefix and leaves the file path.
    if (sqlite3_open_v2(url.substr(7).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      // SQLite can hand back a handle even when opening fails, so it is closed here too.
      sqlite3_close(db);
      throw std::runtime_error("cannot open " + url);
    }
    // A running hub may hold the file's lock; wait up to 10 seconds for it before failing as busy.
    sqlite3_busy_timeout(db, 10'000);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // message stays null on success. It is copied before being freed, because the throw below
    // needs the text.
    const std::string error = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + error);
    return;
  }
  // A failed connection is not checked here: PQexec then gives no good result, so the status test
  // at the end throws with the connection's error.
  PGconn* connection = PQconnectdb(url.c_str());
  PGresult* result = PQexec(connection, sql.c_str());
  const auto status = PQresultStatus(result);
  const std::string error = PQerrorMessage(connection);
  PQclear(result);
  PQfinish(connection);
  // Accepts statements that return no rows as well as queries that do.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + error);
}

HubProcess::HubProcess(const std::string& db_url, const std::filesystem::path& home,
                       const std::vector<std::string>& extra, const std::map<std::string, std::string>& env) {
  // Port 0 lets the system choose a free port, so hubs can run side by side.
  std::vector<std::string> argv{hub_binary(), "serve", "--port", "0", "--db", db_url};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Built from nothing, so variables of the test's own environment are not passed on by this map.
  std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()},
                                                 {"LC_ALL", "C.UTF-8"}};
  for (const auto& [name, value] : env) environment[name] = value;
  process_ = std::make_unique<testkit::Background>(argv, environment, home);
  banner_ = process_->read_stdout_lines(1, 30);
  while (!banner_.empty() && banner_.back() == '\n') banner_.pop_back();
  const auto colon = banner_.rfind(':', banner_.find("/api"));
  if (banner_.starts_with("orvex-hub listening on http://") && colon != std::string::npos)
    port_ = std::atoi(banner_.c_str() + colon + 1);
  if (port_ == 0) {
    const auto rest = process_->stop();
    throw std::runtime_error("orvex-hub did not start: " + banner_ + rest.out + rest.err);
  }
}

HubProcess::~HubProcess() = default;

// No body sends empty text, whereas an empty JSON object sends "{}".
HttpReply HubProcess::call(const std::string& method, const std::string& path, const std::optional<Json>& body,
                           const std::string& key) const {
  return call_raw(method, path, body ? body->dump() : std::string(), key);
}

// Makes a client for each call and only reads port_, so several threads may call one hub at once.
// A GET drops the body, and a method other than GET, PUT or POST goes out as DELETE.
HttpReply HubProcess::call_raw(const std::string& method, const std::string& path, const std::string& body,
                               const std::string& key) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  httplib::Headers headers;
  if (!key.empty()) headers.emplace("Authorization", "Bearer " + key);
  httplib::Result result = method == "GET"    ? client.Get(path.c_str(), headers)
                           : method == "PUT"  ? client.Put(path.c_str(), headers, body, "application/json")
                           : method == "POST" ? client.Post(path.c_str(), headers, body, "application/json")
                                              : client.Delete(path.c_str(), headers, body, "application/json");
  if (!result) return {};
  // A body that is not JSON becomes null while the status is kept.
  return HttpReply{result->status, parse_json(result->body).value_or(Json())};
}

// SIGKILL cannot be caught, so the hub gets no chance to finish its work.
void HubProcess::kill9() { ::kill(process_->pid(), SIGKILL); }

testkit::RunResult HubProcess::stop() { return process_->stop(); }

// Names the very decision make_market publishes; the fingerprint, model and schema must stay the
// same in both.
Json Market::recall_body() const {
  return {{"fingerprint", fingerprint}, {"model", "m1"}, {"schema_id", "s.route"}, {"listing_id", listing_id}};
}

// The order matters: keys first, then the schema, a decision under it, and the listing that sells
// it.
Market make_market(const HubProcess& hub, std::int64_t price, std::int64_t balance) {
  Market market;
  const HttpReply seller = hub.call("POST", "/api/v1/keys", Json::object());
  const HttpReply buyer = hub.call("POST", "/api/v1/keys", Json::object());
  market.publisher_key = seller.body.value("key", "");
  market.publisher = seller.body.value("account", "");
  market.buyer_key = buyer.body.value("key", "");
  market.buyer = buyer.body.value("account", "");
  const Json schema{{"id", "s.route"}, {"version", 1}, {"questions", {{"queue", {{"type", "choice"}}}}}};
  EXPECT_EQ(hub.call("POST", "/api/v1/schemas", Json{{"schema", schema}}, market.publisher_key).status, 201);
  EXPECT_EQ(hub.call("PUT", "/api/v1/decisions",
                     Json{{"answers", {{"queue", "billing"}}}, {"confidence", 0.9}, {"fingerprint", market.fingerprint},
                          {"model", "m1"}, {"schema_id", "s.route"}, {"schema_version", 1}},
                     market.publisher_key)
                .status,
            200);
  const HttpReply listing = hub.call(
      "POST", "/api/v1/listings", Json{{"model", "m1"}, {"price_micros", price}, {"schema_id", "s.route"}},
      market.publisher_key);
  market.listing_id = listing.body["listing"].value("id", "");
  if (balance > 0) {
    EXPECT_EQ(hub.call("POST", "/api/v1/wallet/deposit", Json{{"micros", balance}}, market.buyer_key).status, 200);
  }
  return market;
}

}  // namespace orvex::hub
