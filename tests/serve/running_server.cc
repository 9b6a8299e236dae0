#include "serve/running_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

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

namespace {

// One answer at the front of `buffer`, removed from it; nothing while it is incomplete.
std::optional<RawReply> take_reply(std::string& buffer) {
  const std::size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  RawReply reply;
  std::size_t length = 0;
  std::size_t line_start = buffer.find("\r\n") + 2;
  reply.status = std::atoi(buffer.c_str() + buffer.find(' ') + 1);
  while (line_start < head_end) {
    const std::size_t line_end = buffer.find("\r\n", line_start);
    const std::string line = buffer.substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(std::min(line.size(), colon + 2));
    reply.headers.emplace(name, value);
    if (::strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
    line_start = line_end + 2;
  }
  if (buffer.size() < head_end + 4 + length) return std::nullopt;
  reply.body = buffer.substr(head_end + 4, length);
  buffer.erase(0, head_end + 4 + length);
  return reply;
}

}  // namespace

RawExchange send_raw(int port, const std::string& bytes, std::size_t count, bool await_close, double seconds) {
  RawExchange exchange;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    ::close(fd);
    return exchange;
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string buffer;
  while (exchange.replies.size() < count || (await_close && !exchange.closed)) {
    while (exchange.replies.size() < count) {
      auto reply = take_reply(buffer);
      if (!reply) break;
      exchange.replies.push_back(std::move(*reply));
    }
    if (exchange.replies.size() == count && !await_close) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      exchange.closed = true;
      while (auto reply = take_reply(buffer)) exchange.replies.push_back(std::move(*reply));
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return exchange;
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
