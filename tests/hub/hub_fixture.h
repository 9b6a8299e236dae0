// Running the real orvex-hub for tests: started on a free port with a store
// of the kind a test asks for, spoken to over HTTP, stopped by its pid.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/store.h"
#include "support/postgres_server.h"
#include "support/run.h"
#include "util/json.h"

namespace orvex::hub {

enum class Backend { sqlite, postgres };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "sqlite" : "postgres";
}

// A store URL nobody else uses: a file in `dir`, or a new database on the
// PostgreSQL server shared by this test process.
std::string fresh_store_url(Backend backend, const std::filesystem::path& dir);

// Runs SQL on a store's database directly, past the store's rules (to set up
// what the API cannot reach, such as earnings near the 64-bit limit). Throws
// when it fails.
void run_sql(const std::string& url, const std::string& sql);

struct HttpReply {
  int status = 0;  // 0 when no reply arrived
  Json body;
};

// One orvex-hub serve process.
class HubProcess {
 public:
  // `env` adds to (or replaces in) the hub's small environment.
  HubProcess(const std::string& db_url, const std::filesystem::path& home, const std::vector<std::string>& extra = {},
             const std::map<std::string, std::string>& env = {});
  ~HubProcess();

  int port() const { return port_; }
  const std::string& banner() const { return banner_; }
  std::string api_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

  // One request on a connection of its own; `key` goes in the authorization header.
  HttpReply call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
                 const std::string& key = "") const;
  HttpReply call_raw(const std::string& method, const std::string& path, const std::string& body,
                     const std::string& key = "") const;

  void kill9();
  testkit::RunResult stop();
  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<testkit::Background> process_;
  int port_ = 0;
  std::string banner_;
};

std::string hub_binary();

// A catalogue with one publisher, a published schema, one decision and a
// listing at `price`, and one buyer holding `balance`: what the money tests start from.
struct Market {
  std::string publisher_key, publisher, buyer_key, buyer, listing_id;
  std::string fingerprint = std::string(64, 'a');
  Json recall_body() const;
};
Market make_market(const HubProcess& hub, std::int64_t price, std::int64_t balance);

}  // namespace orvex::hub
