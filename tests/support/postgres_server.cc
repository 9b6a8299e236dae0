/*
 * Runs a throwaway PostgreSQL server for tests. The constructor finds the programs through
 * pg_config, fills a new directory with initdb, then starts postgres on a free port and polls
 * until it answers; it returns with a running server or throws. The destructor stops the server
 * and deletes the directory. Tests can share one server and still keep apart, because each can ask
 * for a new database and gets its URL.
 */
#include "support/postgres_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/run.h"

namespace orvex::testkit {
namespace {

std::string bin_dir() {
  const RunResult result = run_program({"pg_config", "--bindir"}, {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, "/");
  std::string dir = result.out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
  // An empty string stands for a failed pg_config, and both callers test for it.
  return result.exit_code == 0 ? dir : std::string();
}

// PostgreSQL refuses to run as root: as root, its programs run as postgres.
std::vector<std::string> as_server_user(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  return argv;
}

pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& log) {
  // execvp wants writable strings, so the arguments are copied. The pointers go into this copy,
  // which must not change before the exec. All of it is built before the fork, leaving the child
  // only plain system calls.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string log_path = log.string();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setpgid(0, 0);  // a Ctrl-C meant for the tests is not the server's
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for a child up to `seconds`; true when it ended (status in *status).
bool wait_child(pid_t pid, int seconds, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG the call returns 0 while the child still runs. Once it returns the pid, the
    // child is reaped and that number must not be signalled or waited for again.
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string log_tail(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

bool postgres_installed() {
  const std::string dir = bin_dir();
  return !dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / "initdb");
}

PostgresServer::PostgresServer() {
  const std::string bin = bin_dir();
  if (bin.empty()) throw std::runtime_error("pg_config not found: install postgresql and libpq-dev");
  // Always under /tmp: the socket path must stay short, and the postgres user
  // must reach the directory.
  std::string pattern = "/tmp/orvex-pg-XXXXXX";
  // mkdtemp replaces the X characters in place, so the pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // mkdtemp opens the directory to its owner alone, so as root it has to be handed to postgres
  // before initdb runs as that user.
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("postgres");
    if (user == nullptr || ::chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0)
      throw std::runtime_error("no postgres user to run the test server as");
  }
  const auto log = dir_ / "server.log";
  const pid_t initdb = spawn(as_server_user({bin + "/initdb", "-D", (dir_ / "data").string(), "-U", "postgres",
                                             "--auth=trust", "-E", "UTF8", "--no-sync", "--no-instructions"}),
                             dir_ / "initdb.log");
  int status = 0;
  if (!wait_child(initdb, 120, &status)) {
    ::kill(initdb, SIGKILL);
    ::waitpid(initdb, nullptr, 0);
    throw std::runtime_error("initdb did not finish");
  }
  // A program that could not be executed ends up here too, as spawn's child then exits with 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("initdb failed: " + log_tail(dir_ / "initdb.log"));

  // A free port may be taken between asking and binding: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    child_ = spawn(as_server_user({bin + "/postgres", "-D", (dir_ / "data").string(), "-p", std::to_string(port_),
                                   "-k", dir_.string(), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off",
                                   "-c", "max_connections=200"}),
                   log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        // The child is already reaped, so clearing the pid turns the stop() below into a no-op and
        // the next attempt takes another port. After a timeout the pid is still set and stop()
        // ends the server.
        child_ = -1;
        break;
      }
      if (PQping(url().c_str()) == PQPING_OK) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
  }
  // The log lies in the directory removed next, so its end is read first. A constructor that
  // throws gets no destructor call, hence the removal here.
  const std::string tail = log_tail(log);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  throw std::runtime_error("postgres did not start: " + tail);
}

PostgresServer::~PostgresServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PostgresServer::stop() {
  if (child_ <= 0) return;
  // The server's own pid is the first line of postmaster.pid (the child may
  // be runuser around it); an immediate shutdown, since the data is thrown away.
  std::ifstream pid_file(dir_ / "data" / "postmaster.pid");
  long server_pid = 0;
  // A pid of 0 or below would signal whole process groups and 1 is the init process, so only
  // larger numbers are used.
  if (pid_file >> server_pid && server_pid > 1) ::kill(static_cast<pid_t>(server_pid), SIGQUIT);
  ::kill(child_, SIGTERM);
  int status = 0;
  // After 20 seconds both processes are killed outright: killing runuser alone could leave the
  // server running.
  if (!wait_child(child_, 20, &status)) {
    if (server_pid > 1) ::kill(static_cast<pid_t>(server_pid), SIGKILL);
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  // Marks the child as gone, so a second stop() does nothing.
  child_ = -1;
}

std::string PostgresServer::url(const std::string& database) const {
  // The user is the one given to initdb, and trust authentication makes a password unnecessary.
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresServer::create_database() {
  // The process id keeps test programs apart and the counter keeps calls apart. The name has only
  // letters, digits and underscores, so it needs no quoting in the statement.
  const std::string name = "hub_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  PGconn* connection = PQconnectdb(url().c_str());
  PGresult* result = PQexec(connection, ("CREATE DATABASE " + name).c_str());
  const bool made = PQresultStatus(result) == PGRES_COMMAND_OK;
  // The message belongs to the connection, so it is copied before PQfinish. After a failed
  // connection PQexec gives no result, which PQresultStatus reports as a fatal error, so that case
  // throws as well.
  const std::string error = PQerrorMessage(connection);
  PQclear(result);
  PQfinish(connection);
  if (!made) throw std::runtime_error("CREATE DATABASE failed: " + error);
  return url(name);
}

PostgresServer& PostgresServer::shared() {
  // The server starts at the first call and is stopped when the program exits normally. If its
  // constructor throws, the next call tries again.
  static auto server = std::make_unique<PostgresServer>();
  return *server;
}

}  // namespace orvex::testkit
