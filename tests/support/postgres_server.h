// A real PostgreSQL server (the Debian package) for tests: initdb and postgres
// from the directory `pg_config --bindir` names, in a temporary directory, on
// a free port of 127.0.0.1 (as the postgres user when the tests run as root),
// stopped by its process id.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace orvex::testkit {

class PostgresServer {
 public:
  PostgresServer();  // throws std::runtime_error when the server does not start
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int port() const { return port_; }
  // postgresql://postgres@127.0.0.1:PORT/DATABASE
  std::string url(const std::string& database = "postgres") const;
  // A new empty database with a unique name; returns its URL.
  std::string create_database();

  // The server shared by every test of this process, started on first use.
  static PostgresServer& shared();

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t child_ = -1;  // postgres itself, or runuser around it
  int databases_ = 0;

  void stop();
};

// Whether PostgreSQL's server programs are installed (tests skip without them
// only outside `make test`, whose bootstrap installs them).
bool postgres_installed();

}  // namespace orvex::testkit
