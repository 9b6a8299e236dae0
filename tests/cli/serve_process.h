// `orvex serve` run in a sandbox for command tests, with a client that
// posts decisions of the routing schema (route_fixture.h).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "route_fixture.h"
#include "support/run.h"
#include "util/json.h"

namespace orvex::route_fixture {

// A ticket of about `size` bytes, told apart by `n`.
inline std::string ticket(int n, std::size_t size) {
  return Json{{"ticket_id", "T-" + std::to_string(n)},
              {"text", "ticket " + std::to_string(n) + " " + std::string(size, 'x')}}
      .dump();
}

// `orvex serve` in the sandbox on a free port, and a client for it.
struct ServeProcess {
  std::unique_ptr<testkit::Background> process;
  std::unique_ptr<httplib::Client> client;

  // (A free port may be taken before the server binds it: then another.)
  explicit ServeProcess(const testkit::Sandbox& box) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = testkit::free_port();
      process = std::make_unique<testkit::Background>(
          std::vector<std::string>{testkit::orvex_binary(), "serve", "--port", std::to_string(port)}, box.env,
          box.work);
      const std::string banner = process->read_stdout_lines(5);
      if (std::count(banner.begin(), banner.end(), '\n') >= 5) {
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(30);
        return;
      }
      process->stop();
    }
    ADD_FAILURE() << "orvex serve did not start";
  }
  // The fingerprint the server answered a decision of ticket `n` with (empty
  // when it did not answer 200).
  std::string decide(int n, std::size_t size) {
    if (!client) return "";
    const std::string body = Json{{"schema", Json::parse(kSchemaFile)["schemas"][0]},
                                  {"state", Json::parse(ticket(n, size))}}
                                 .dump();
    const auto reply = client->Post("/decide", body, "application/json");
    if (!reply || reply->status != 200) return "";
    return Json::parse(reply->body)["fingerprint"].get<std::string>();
  }
  testkit::RunResult stop() {
    client.reset();  // no connection held open across the stop
    return process->stop();
  }
};

}  // namespace orvex::route_fixture
