// Starting the built `orvex serve` in a sandbox and talking to it over HTTP on
// 127.0.0.1, for the server's end-to-end tests.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run.h"

namespace orvex::testkit {

struct RunningServer {
  std::unique_ptr<Background> process;
  int port = 0;
  std::string banner;  // the five lines of standard output printed at start

  // A client for the server (keep-alive, generous time-outs).
  std::unique_ptr<httplib::Client> client() const;
  // Stops the server and returns what it printed.
  RunResult stop() { return process->stop(); }
};

// Starts `orvex serve --port <free port>` plus `extra_args` with the sandbox's
// environment and working directory, and waits for the banner. Tries a few
// ports in case a free one is taken in the meantime; fails the test otherwise.
RunningServer start_server(const Sandbox& box, const std::vector<std::string>& extra_args = {});

// Starts `orvex serve` with exactly these arguments and waits for `lines` lines
// of standard output (or the process's end).
RunningServer start_server_with(const Sandbox& box, const std::vector<std::string>& args, int port, int lines = 5);

// Sends any method to any target; the body goes with Content-Type application/json.
httplib::Result send_request(httplib::Client& client, const std::string& method, const std::string& target,
                             const std::string& body = "", const httplib::Headers& headers = {});

}  // namespace orvex::testkit
