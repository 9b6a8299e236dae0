// Progress of long transfers (`add <url>`, `publish --remote`): a line on
// standard error when it is a terminal, wiped when the work ends; with
// standard error a pipe, the output is what it always was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_http.h"
#include "support/run.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::FakeHttpServer;
using testkit::RunResult;
using testkit::Sandbox;

// exit_code stays -1 when the terminal or the pipe could not be set up, and is also -1 when a
// signal ended the program. Standard output has its own pipe because a terminal would mix both
// streams and could alter line ends.
struct TerminalRun {
  int exit_code = -1;
  std::string out;       // standard output, a pipe
  std::string terminal;  // what reached the terminal that was standard error
};

// Runs orvex as the sandbox does, but with standard error on a pseudo-terminal.
// Gives up (and kills the program) after 30 seconds.
TerminalRun run_on_terminal(const Sandbox& box, const std::vector<std::string>& args) {
  TerminalRun run;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return run;
  }
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  // All strings are built before the fork, since a child forked from a process with several
  // threads may only make async-signal-safe calls until execve.
  std::vector<std::string> argv{testkit::orvex_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [name, value] : box.env) env_text.push_back(name + "=" + value);
  // The pointers are taken only after both string vectors are complete: growing a vector moves its
  // strings and would leave earlier pointers dangling. execve needs each array to end in a null
  // pointer, added below.
  std::vector<char*> argv_c, env_c;
  for (auto& word : argv) argv_c.push_back(word.data());
  for (auto& entry : env_text) env_c.push_back(entry.data());
  argv_c.push_back(nullptr);
  env_c.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Empty standard input keeps the program from waiting on the test runner's own.
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::close(master);
    ::close(out_pipe[0]);
    // _exit skips the exit handlers and stream buffers copied from the test process, which exit
    // would run and flush a second time. 127 marks a failure to start.
    if (::chdir(box.work.c_str()) != 0) ::_exit(127);
    ::execve(argv_c[0], argv_c.data(), env_c.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(out_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // An end is reported only when no process holds the other side open, which is why the parent has
  // just closed its copies of the slave and the pipe's write end.
  bool out_open = true, terminal_open = true;
  char buffer[4096];
  while ((out_open || terminal_open) && std::chrono::steady_clock::now() < deadline) {
    // poll ignores a negative descriptor and sets its revents to 0. Without this, a stream that
    // has ended would make poll return at once on each round.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {terminal_open ? master : -1, POLLIN, 0}};
    // The 200 ms limit brings the loop back to its deadline check even when the program prints
    // nothing.
    if (::poll(fds, 2, 200) <= 0) continue;
    // Any event leads to a read, not just POLLIN, because a closed pipe may report only POLLHUP;
    // the read then returns 0 and ends the stream.
    if (fds[0].revents) {
      const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
      if (n > 0) run.out.append(buffer, static_cast<std::size_t>(n));
      else out_open = false;
    }
    if (fds[1].revents) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      // The terminal's end reads EIO once the program and its children are gone.
      if (n > 0) run.terminal.append(buffer, static_cast<std::size_t>(n));
      else terminal_open = false;
    }
  }
  if (out_open || terminal_open) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "orvex did not finish within 30 seconds";
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ::close(out_pipe[0]);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

const std::string kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";

// A bundle of two decisions, padded with white space so that it arrives in many pieces.
std::string large_bundle() {
  Json bundle{{"orvex", 1}, {"model", "default"}, {"schema", Json::parse(kSchema)}, {"decisions", Json::array()}};
  for (const char* fingerprint : {"1111111111111111111111111111111111111111111111111111111111111111",
                                  "2222222222222222222222222222222222222222222222222222222222222222"}) {
    bundle["decisions"].push_back({{"fingerprint", fingerprint},
                                   {"answers", {{"queue", {{"choice", "billing"}}}}},
                                   {"confidence", 0.9},
                                   {"source", "mock"}});
  }
  bundle["count"] = 2;
  // White space after a JSON value is valid, so the 524288 added spaces change the transfer's size
  // but not its content.
  return compact(bundle) + std::string(512 * 1024, ' ');
}

// The carriage return goes to the start of the line and the escape sequence erases from there to
// its end.
constexpr std::string_view kWipe = "\r\033[K";

TEST(Progress, add_from_a_web_server_shows_the_bytes_on_a_terminal_only) {
  FakeHttpServer server;
  const std::string bundle = large_bundle();
  server.reply("GET", "/b.orvex.json", {200, bundle});

  // The two runs use separate sandboxes, so both add the bundle to an empty ledger and their
  // standard output can be compared.
  Sandbox piped;
  const RunResult plain = piped.run({"add", server.url("/b.orvex.json")});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");

  Sandbox box;
  const TerminalRun shown = run_on_terminal(box, {"add", server.url("/b.orvex.json")});
  EXPECT_EQ(shown.exit_code, 0) << shown.terminal;
  EXPECT_EQ(shown.out, plain.out);
  // For a bundle of N bytes the line looked for is "fetching N/N bytes…", padding included, so the
  // count must reach the full size before the wipe.
  const std::string last = "/" + std::to_string(bundle.size()) + " bytes\u2026";
  EXPECT_TRUE(shown.terminal.starts_with("\rfetching ")) << shown.terminal;
  EXPECT_NE(shown.terminal.find("\rfetching " + std::to_string(bundle.size()) + last), std::string::npos)
      << shown.terminal;
  EXPECT_TRUE(shown.terminal.ends_with(kWipe)) << shown.terminal;
}

TEST(Progress, a_failed_fetch_wipes_the_line_before_its_error) {
  FakeHttpServer server;
  // The error reply has a large body too, so there is something to transfer before the command
  // fails.
  server.reply("GET", "/gone", {404, large_bundle()});
  Sandbox box;
  const TerminalRun shown = run_on_terminal(box, {"add", server.url("/gone")});
  EXPECT_EQ(shown.exit_code, 2);
  // Searched for without its line end, which a terminal normally turns from \n into \r\n.
  const std::string error = "orvex: fetch " + server.url("/gone") + ": HTTP 404";
  ASSERT_NE(shown.terminal.find(error), std::string::npos) << shown.terminal;
  // Whatever progress was drawn is wiped before the error line starts.
  const std::string before = shown.terminal.substr(0, shown.terminal.find(error));
  // Both outcomes are allowed, as the command may fail before drawing any progress; what is ruled
  // out is an error printed behind a line still showing.
  EXPECT_TRUE(before.empty() || before.ends_with(kWipe)) << before;
}

TEST(Progress, remote_publish_counts_the_decisions_sent_on_a_terminal_only) {
  FakeHttpServer server;
  server.reply("POST", "/api/v1/schemas", {200, "{}"});
  server.reply("PUT", "/api/v1/decisions", {200, "{}"});
  Sandbox box;
  box.env["ORVEX_API_URL"] = server.url("/api");
  box.env["ORVEX_API_KEY"] = "wk-test";
  box.write("orvex.schemas.json", "[" + kSchema + "]");
  // Three different states give three decisions, the 3 in the counts expected below. The state "-"
  // is read from standard input, passed as the second argument of run.
  for (const char* state : {R"({"n":1})", R"({"n":2})", R"({"n":3})"}) {
    ASSERT_EQ(box.run({"decide", "--schema", "support.route", "--state", "-"}, state).exit_code, 0);
  }

  const RunResult plain = box.run({"publish", "--remote"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");

  // This repeats the publish from the same sandbox and expects 1/3 and 3/3, so decisions already
  // sent must be counted again.
  const TerminalRun shown = run_on_terminal(box, {"publish", "--remote"});
  EXPECT_EQ(shown.exit_code, 0) << shown.terminal;
  EXPECT_EQ(shown.out, plain.out);
  EXPECT_NE(shown.terminal.find("\rpublishing 1/3\u2026"), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("\rpublishing 3/3\u2026"), std::string::npos) << shown.terminal;
  EXPECT_TRUE(shown.terminal.ends_with(kWipe)) << shown.terminal;
}

}  // namespace
}  // namespace orvex
