/*
 * Starts programs with a given environment and working directory and collects their output and
 * exit code. start() does the fork and exec for both run_program(), which feeds input and blocks
 * until the program is done or its deadline passes, and Background, which returns at once and is
 * read and stopped later. Both close the child's pipe ends in the parent, because drain() sees end
 * of file only when no process holds a write end any more. Sandbox supplies directories and an
 * environment and hands its runs to run_program().
 */
#include "support/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

namespace orvex::testkit {
namespace {

// The pointers lead into the caller's strings, so `texts` must outlive them and stay unchanged.
// exec finds the end of the list by the null pointer.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Forks and execs; the child's stdin/stdout/stderr are the given pipe ends.
pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& cwd, int in_fd, int out_fd, int err_fd) {
  // exec wants writable char pointers, hence the copy of the const arguments.
  std::vector<std::string> args = argv;
  std::vector<std::string> environment;
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  auto arg_pointers = c_strings(args);
  auto env_pointers = c_strings(environment);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // dup2 leaves close-on-exec off on the copies, so descriptors 0, 1 and 2 survive the exec while
  // the original pipe ends close.
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // An empty cwd keeps the parent's directory. Exit code 126 means the directory could not be
    // entered, 127 that the program could not be executed.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    // Not a path: look it up on the child's PATH.
    ::execvpe(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    ::_exit(127);
  }
  return pid;
}

// Reads both pipes until they close, so a child that writes a lot never
// blocks. False when `quiet_ms` passed with no news on either, or `until`
// passed.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err, int quiet_ms = -1,
           std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  char buffer[65536];
  // poll ignores an entry with a negative descriptor, so -1 marks a pipe that has closed.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait = quiet_ms;
    if (until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      // A given `until` replaces quiet_ms. Without the clamp, a deadline 3 ms in the past would
      // give -3, which poll takes as waiting without limit.
      wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (::poll(fds, 2, wait) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with nothing left to read may report POLLHUP alone; the read then returns 0
      // and retires the entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds[i].fd = -1;
      } else {
        (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  return true;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: SIGKILL (9) gives 137 and SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string orvex_binary() { return ORVEX_BINARY; }

RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::filesystem::path& cwd, const std::optional<std::string>& input,
                      std::optional<std::chrono::milliseconds> deadline) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps in[1] out of the program, which would otherwise hold its own input open
  // and never see its end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  const pid_t pid = start(argv, env, cwd, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Write the input from a helper process so a large input cannot deadlock with the output.
  const std::string text = input.value_or("");
  // in[0] is already closed here and in the parent, so if the program exits without reading
  // everything, the pipe has no reader and the writer ends instead of blocking. Once the parent
  // closes in[1] too, the writer's exit is what gives the program its end of input.
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(out[0]);
    ::close(err[0]);
    std::size_t done = 0;
    while (done < text.size()) {
      // A write may take only part of the text, so `done` counts what went through.
      const ssize_t n = ::write(in[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(in[1]);
  RunResult result;
  std::optional<std::chrono::steady_clock::time_point> until;
  if (deadline) until = std::chrono::steady_clock::now() + *deadline;
  // Without a deadline this waits until both pipes close, even if a process that the program
  // started is what holds them.
  const bool in_time = drain(out[0], err[0], result.out, result.err, -1, until);
  if (!in_time) {
    ::kill(pid, SIGKILL);
    ::kill(writer, SIGKILL);
    result.err += "\n[test harness: killed after " + std::to_string(deadline->count()) + " ms]\n";
  }
  ::close(out[0]);
  ::close(err[0]);
  // Reaping comes after draining: a program blocked on a full pipe would never exit. `status`
  // belongs to the program, not to the writer.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::waitpid(writer, nullptr, 0);
  result.exit_code = exit_code_of(status);
  return result;
}

Sandbox::Sandbox() {
  std::random_device random;
  const char* base = std::getenv("TMPDIR");
  // The process id and a random number keep test processes that run side by side apart.
  root = std::filesystem::path(base && *base ? base : "/tmp") /
         ("orvex-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  home = root / "home";
  data = root / "data";
  work = root / "work";
  tmp = root / "tmp";
  // `data` is left out, so the program starts with an ORVEX_DIR that does not exist yet.
  for (const auto& dir : {home, work, tmp}) std::filesystem::create_directories(dir);
  env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
         {"LC_ALL", "C.UTF-8"},
         {"HOME", home.string()},
         {"ORVEX_DIR", data.string()},
         {"TMPDIR", tmp.string()},
         {"ORVEX_BACKEND", "mock"}};
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::optional<std::string>& input) const {
  std::vector<std::string> argv{orvex_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env, work, input, deadline);
}

std::filesystem::path Sandbox::write(const std::filesystem::path& path, const std::string& content) const {
  const auto full = path.is_absolute() ? path : work / path;
  std::filesystem::create_directories(full.parent_path());
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // the path is returned.
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

std::string Sandbox::read(const std::filesystem::path& path) const {
  const auto full = path.is_absolute() ? path : work / path;
  std::ifstream file(full, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

Background::Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::filesystem::path& cwd) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Both ends of the input pipe are closed right after this, so the program reads end of file on
  // its standard input.
  pid_ = start(argv, env, cwd, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(in[1]);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

// out_ grows over all calls, so `count` is a total since the start: after one line has been read,
// asking for 2 waits for one more. Standard error is read along the way so that a talkative
// program does not block on a full pipe.
std::string Background::read_stdout_lines(int count, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buffer[4096];
  while (std::count(out_.begin(), out_.end(), '\n') < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
      if (n > 0) err_.append(buffer, static_cast<std::size_t>(n));
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
      // End of file: no further lines can come, so there is no point in waiting out the time.
      if (n <= 0) break;
      out_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return out_;
}

RunResult Background::stop() {
  RunResult result;
  // A later call, such as the destructor's, signals nothing and returns the same text, but with
  // exit_code left at -1.
  if (!stopped_) {
    stopped_ = true;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    // 50 rounds of 20 ms give the program about a second to end on SIGTERM before it is killed.
    for (int i = 0; i < 50 && !reaped; ++i) {
      reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) ::usleep(20000);
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // A process that the program left behind may still hold the pipes, so one second of silence
    // ends the reading.
    drain(out_fd_, err_fd_, out_, err_, 1000);
    ::close(out_fd_);
    ::close(err_fd_);
    result.exit_code = exit_code_of(status);
  }
  result.out = out_;
  result.err = err_;
  return result;
}

Background::~Background() { stop(); }

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// is closed before returning, so another process can take the port first; callers should be ready
// to try again.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

}  // namespace orvex::testkit
