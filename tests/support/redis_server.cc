/*
 * Keeps one redis-server child process for the life of an object, so that tests can crash, freeze
 * and restart a real server. The constructor picks a directory and launch() forks, then sends PING
 * through command() until the server answers; the destructor kills the process before removing the
 * directory. The methods share pid_, which is above zero while there is a child to signal and
 * reap, and -1 otherwise. A restart is kill() and then start().
 */
#include "support/redis_server.h"

#include <fcntl.h>
#include <hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/run.h"

namespace orvex::testkit {
namespace {

// Unix socket paths must fit in about 100 bytes.
std::filesystem::path make_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string root = base && *base ? base : "/tmp";
  // The suffix below adds 19 bytes and "/redis.sock" 11, so a root of 60 bytes gives a socket path
  // of 90.
  if (root.size() > 60) root = "/tmp";
  std::string pattern = root + "/orvex-redis-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string reply_text(const redisReply* reply) {
  if (reply == nullptr) return "(no reply)";
  switch (reply->type) {
    case REDIS_REPLY_NIL: return "(nil)";
    case REDIS_REPLY_INTEGER: return "(integer) " + std::to_string(reply->integer);
    case REDIS_REPLY_ARRAY: return "(array of " + std::to_string(reply->elements) + ")";
    // Strings, statuses and errors carry their text in str; len keeps a reply whole when it
    // contains NUL bytes.
    default: return std::string(reply->str, reply->len);
  }
}

}  // namespace

RedisServer::RedisServer(Options options) : options_(std::move(options)), dir_(make_directory()) {
  socket_path_ = dir_ / "redis.sock";
  // A free port may be taken between asking and binding: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt asks for a new port; without TCP port_ stays 0.
    if (options_.tcp) port_ = free_port();
    if (launch()) return;
  }
  // No destructor runs after a constructor throws, so the directory and the log named here stay to
  // be read.
  throw std::runtime_error("redis-server did not start; see " + (dir_ / "redis.log").string());
}

RedisServer::~RedisServer() {
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool RedisServer::launch() {
  // Port 0 turns TCP listening off, and the empty --save turns snapshots off.
  std::vector<std::string> args{"redis-server",  "--port",        std::to_string(options_.tcp ? port_ : 0),
                                "--bind",        "127.0.0.1",     "--unixsocket",
                                socket_path_,    "--unixsocketperm", "700",
                                "--save",        "",              "--appendonly",
                                "no",            "--dir",         dir_,
                                "--logfile",     dir_ / "redis.log", "--daemonize",
                                "no"};
  if (options_.password) {
    args.push_back("--requirepass");
    args.push_back(*options_.password);
  }
  // These pointers lead into args, which must not change from here on. They are built before the
  // fork so that the child has nothing to allocate.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::error_code ignored;
  std::filesystem::remove(socket_path_, ignored);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that has already exited, say because its port was taken, ends the wait early. It is
    // reaped here, so pid_ must be cleared or kill() would signal a process id that is no longer
    // ours.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    const std::string pong = command({"PING"});
    // An error asking for a password also proves that the server is up.
    if (pong == "PONG" || pong.starts_with("NOAUTH")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
  return false;
}

void RedisServer::kill() {
  // ::kill() with 0 or -1 would signal a whole process group or every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  paused_ = false;
}

void RedisServer::start() {
  // A paused server still has a pid_, so it counts as running and is left alone.
  if (pid_ > 0) return;
  if (!launch()) throw std::runtime_error("redis-server did not start again");
}

void RedisServer::pause() {
  if (pid_ > 0 && !paused_) ::kill(pid_, SIGSTOP);
  paused_ = true;
}

void RedisServer::resume() {
  if (pid_ > 0 && paused_) ::kill(pid_, SIGCONT);
  paused_ = false;
}

std::string RedisServer::address(const std::optional<std::string>& password) const {
  if (!options_.tcp) return unix_address();
  std::string address = "redis://";
  if (password) address += ":" + *password + "@";
  return address + "127.0.0.1:" + std::to_string(port_);
}

std::string RedisServer::command(const std::vector<std::string>& words) const {
  redisContext* context = redisConnectUnixWithTimeout(socket_path_.c_str(), timeval{2, 0});
  if (context == nullptr || context->err) {
    const std::string error = context ? context->errstr : "no memory";
    if (context) redisFree(context);
    return "(connect failed: " + error + ")";
  }
  // A paused server still lets clients connect, so this limit is what ends the wait for it, as
  // "(no reply)".
  redisSetTimeout(context, timeval{5, 0});
  auto run = [&](const std::vector<std::string>& command) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& word : command) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    std::string text = reply_text(reply);
    if (reply) freeReplyObject(reply);
    return text;
  };
  // Each call opens a new connection and so has to authenticate again. The reply to AUTH is
  // dropped; a refusal shows up in the reply to the command itself.
  if (options_.password) run({"AUTH", *options_.password});
  std::string text = run(words);
  redisFree(context);
  return text;
}

}  // namespace orvex::testkit
