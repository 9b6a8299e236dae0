/*
 * Launches the built server as a child process and returns a RunningServer that ties together the
 * process, its port and the output read so far. start_server picks a free port and goes through
 * start_server_with, which waits for the expected lines; client() then connects to the stored
 * port, and send_request sends through that client. The stored port is the one the caller passed,
 * not one parsed from the output.
 */
#include "serve/running_server.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvex::testkit {

std::unique_ptr<httplib::Client> RunningServer::client() const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_connection_timeout(10);
  client->set_read_timeout(30);
  client->set_write_timeout(30);
  client->set_keep_alive(true);
  return client;
}

RunningServer start_server_with(const Sandbox& box, const std::vector<std::string>& args, int port, int lines) {
  std::vector<std::string> argv{orvex_binary(), "serve"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunningServer server;
  server.port = port;
  server.process = std::make_unique<Background>(argv, box.env, box.work);
  server.banner = server.process->read_stdout_lines(lines);
  return server;
}

RunningServer start_server(const Sandbox& box, const std::vector<std::string>& extra_args) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port();
    std::vector<std::string> args{"--port", std::to_string(port)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    RunningServer server = start_server_with(box, args, port);
    // The full banner has five newlines. Fewer mean that the output ended early, so stop()
    // collects the error text, and only a port clash leads to another attempt.
    if (std::count(server.banner.begin(), server.banner.end(), '\n') >= 5) return server;
    const RunResult ended = server.stop();
    if (ended.err.find("Address already in use") == std::string::npos) {
      ADD_FAILURE() << "orvex serve did not start: " << ended.out << ended.err;
      return server;
    }
  }
  ADD_FAILURE() << "no free port for orvex serve";
  return {};
}

httplib::Result send_request(httplib::Client& client, const std::string& method, const std::string& target,
                             const std::string& body, const httplib::Headers& headers) {
  httplib::Request request;
  request.method = method;
  request.path = target;
  request.headers = headers;
  if (!body.empty()) {
    request.body = body;
    request.set_header("Content-Type", "application/json");
  }
  return client.send(request);
}

}  // namespace orvex::testkit
