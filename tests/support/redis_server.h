// A real redis-server (the Debian package) for tests: started in a temporary
// directory without persistence, listening on a unix socket there (and, when
// asked, on a free TCP port of 127.0.0.1), stopped by its process id.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvex::testkit {

class RedisServer {
 public:
  struct Options {
    bool tcp = false;                     // also listen on 127.0.0.1:<free port>
    std::optional<std::string> password;  // requirepass
  };

  RedisServer() : RedisServer(Options{}) {}
  explicit RedisServer(Options options);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // unix:///<dir>/redis.sock, or redis://[:password@]127.0.0.1:<port> when TCP was asked for.
  std::string address(const std::optional<std::string>& password = std::nullopt) const;
  std::string unix_address() const { return "unix://" + socket_path_.string(); }
  const std::filesystem::path& socket_path() const { return socket_path_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // SIGKILL, then wait for the process; the socket file stays behind, as after a crash.
  void kill();
  // Starts the server again on the same socket and port (after kill()).
  void start();
  // SIGSTOP / SIGCONT: a server that accepts connections and never answers.
  void pause();
  void resume();

  // Runs one command on a connection of its own and returns the reply as
  // text: the string, "(nil)", "(integer) N", a status, or an error's text.
  std::string command(const std::vector<std::string>& words) const;

 private:
  Options options_;
  std::filesystem::path dir_;
  std::filesystem::path socket_path_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;

  bool launch();
};

}  // namespace orvex::testkit
