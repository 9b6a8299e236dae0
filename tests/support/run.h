// Running the built orvex binary the way a user does: in a scratch data
// directory, home and working directory, with exact stdout, stderr and exit code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::testkit {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A throwaway tree: root/home (HOME), root/data (ORVEX_DIR), root/work (the
// working directory) and root/tmp (TMPDIR). Removed when it goes out of scope.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::filesystem::path root, home, data, work, tmp;
  // The child's whole environment: PATH, LC_ALL, HOME, ORVEX_DIR, TMPDIR and
  // ORVEX_BACKEND=mock to start with; tests add, change or erase entries.
  std::map<std::string, std::string> env;
  // The longest one run may take: past it the child is killed (exit code 137)
  // and the run's err says so, so a command that hangs fails its test at once
  // rather than holding it until CTest's time-out. None: no limit.
  std::optional<std::chrono::milliseconds> deadline;

  // Runs orvex with the arguments; `input` is its standard input (empty when absent).
  RunResult run(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) const;

  // Writes a file (a relative path is taken inside `work`), creating parent directories.
  std::filesystem::path write(const std::filesystem::path& path, const std::string& content) const;
  // A file's content, or the empty text when it cannot be read.
  std::string read(const std::filesystem::path& path) const;
};

// A program started in the background (for `serve`), stopped when destroyed.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& cwd);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Reads standard output until it holds `count` lines or `seconds` pass; returns what was read.
  std::string read_stdout_lines(int count, double seconds = 10);
  // Stops the process (SIGTERM, then SIGKILL) and returns whatever is left on stdout and stderr.
  RunResult stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool stopped_ = false;
};

// The path of the orvex binary under test.
std::string orvex_binary();

// Runs any program with the given environment and working directory; with a
// deadline, as Sandbox::deadline says.
RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::filesystem::path& cwd, const std::optional<std::string>& input = std::nullopt,
                      std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace orvex::testkit
