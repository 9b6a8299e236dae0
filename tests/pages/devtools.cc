/*
 * Runs headless Chromium as a child process and exchanges JSON commands, replies and events with
 * it over two pipes. Browser::start forks the browser, attaches to one tab and keeps its session
 * id, which call puts on later commands. send writes a numbered command and leaves the reading to
 * read_until, which files replies in replies_ and hands events to note_event, the source of
 * errors_ and requests_. Events are therefore collected only while a command or a wait is reading
 * the pipe. eval, wait_for, open and screenshot all rest on call.
 */
#include "devtools.h"

#include <fcntl.h>
#include <nettle/base64.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvex::testkit {
namespace {

// The longest send waits for one reply. An eval whose promise never settles ends here too, so a
// single evaluation can outlast the shorter limit given to wait_for.
constexpr std::chrono::seconds kCallWait{30};

// A pipe may take only part of the bytes, so the rest is offered again until all are written. A
// closed pipe gives false rather than a signal, because start ignores SIGPIPE.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Strings go in without JSON quotes, so that messages read as the page wrote them.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return compact(value);
}

}  // namespace

// A set ORVEX_CHROMIUM is final: if it is not executable the result is nothing, without a look at
// PATH.
std::optional<std::filesystem::path> find_chromium() {
  if (const char* set = std::getenv("ORVEX_CHROMIUM"); set && *set) {
    if (::access(set, X_OK) == 0) return std::filesystem::path(set);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    // Without a further colon, npos makes substr take all that is left, and rest then becomes
    // empty, which ends the loop.
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<Browser>, std::string> Browser::start(const std::filesystem::path& chromium,
                                                                   const std::filesystem::path& profile_dir,
                                                                   const std::vector<std::string>& extra_flags) {
  std::unique_ptr<Browser> browser(new Browser());
  std::filesystem::create_directories(profile_dir);
  browser->log_file_ = profile_dir.parent_path() / (profile_dir.filename().string() + ".log");
  std::vector<std::string> argv{chromium.string(),
                                "--headless",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-dev-shm-usage",
                                "--no-proxy-server",
                                "--window-size=1280,800",
                                "--user-data-dir=" + profile_dir.string(),
                                "--remote-debugging-pipe"};
  // Chromium will not start as root with its sandbox; users are not root.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), extra_flags.begin(), extra_flags.end());
  argv.push_back("about:blank");

  // A browser that went away must fail the call, not end the tests.
  ::signal(SIGPIPE, SIG_IGN);
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the parent's ends out of Chromium, and out of browsers started later. A
  // stray copy of a write end would hide the end of the stream from its reader.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int log = ::open(browser->log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int devnull = ::open("/dev/null", O_RDONLY);
    // Out of the way of 3 and 4 first (a pipe may already sit there, and
    // dup2 onto itself would keep its close-on-exec); dup2 clears it on the copies.
    const int commands = ::fcntl(to_child[0], F_DUPFD_CLOEXEC, 10);
    const int answers = ::fcntl(from_child[1], F_DUPFD_CLOEXEC, 10);
    // The log and /dev/null may themselves sit on 3 or 4, so they are copied to 0, 1 and 2 before
    // those numbers are overwritten. A failure here leaves by _exit, which skips the exit handlers
    // and buffers inherited from the test process.
    if (log < 0 || devnull < 0 || commands < 0 || answers < 0 || ::dup2(devnull, 0) < 0 || ::dup2(log, 1) < 0 ||
        ::dup2(log, 2) < 0 || ::dup2(commands, 3) < 0 || ::dup2(answers, 4) < 0) {
      ::_exit(127);
    }
    // These pointers refer to the strings in argv, which must stay unchanged until execv; the list
    // has to end with a null.
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // From here on an early return destroys the Browser, and its destructor ends the child and
  // closes both descriptors.
  browser->pid_ = pid;
  browser->to_browser_ = to_child[1];
  browser->from_browser_ = from_child[0];

  // The empty session addresses the browser itself, as there is no tab yet. This first exchange
  // also shows whether execv worked: if not, the child is gone and send fails.
  auto target = browser->send("Target.createTarget", Json{{"url", "about:blank"}}, "");
  if (!target) return std::unexpected("chromium did not start: " + target.error() + "\n" + browser->log());
  // With flatten, the tab's replies and events come over the same pipe as plain messages marked
  // with its session id.
  auto attached = browser->send("Target.attachToTarget",
                                Json{{"targetId", (*target)["targetId"]}, {"flatten", true}}, "");
  if (!attached) return std::unexpected("cannot attach to the tab: " + attached.error());
  browser->session_ = (*attached)["sessionId"].get<std::string>();
  // The domains are enabled before any page is opened, so the events of the first navigation are
  // not missed.
  for (const char* domain : {"Runtime.enable", "Log.enable", "Network.enable", "Page.enable"}) {
    if (auto enabled = browser->call(domain); !enabled) return std::unexpected(enabled.error());
  }
  auto sized = browser->call("Emulation.setDeviceMetricsOverride",
                             Json{{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}});
  if (!sized) return std::unexpected(sized.error());
  return browser;
}

// The reply to Browser.close is ignored, since the browser may be gone before it answers. The
// child then gets 50 checks 100 ms apart, about 5 seconds, before SIGKILL. Either way waitpid
// collects it, so no zombie remains.
Browser::~Browser() {
  if (pid_ > 0) {
    (void)send("Browser.close", Json::object(), "");
    for (int waited = 0; waited < 50; ++waited) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
}

void Browser::note_event(const Json& message) {
  const std::string method = message.value("method", "");
  const Json params = message.value("params", Json::object());
  if (method == "Runtime.consoleAPICalled") {
    const std::string type = params.value("type", "");
    if (type == "error" || type == "assert") {
      std::string text = "console." + type + ":";
      // Simple arguments carry a "value"; one without it is printed as its whole description.
      // console.error("x", 3) becomes "console.error: x 3".
      for (const Json& arg : params.value("args", Json::array())) text += " " + text_of(arg.value("value", arg));
      errors_.push_back(text);
    }
  } else if (method == "Runtime.exceptionThrown") {
    errors_.push_back("exception: " + text_of(params["exceptionDetails"]));
  } else if (method == "Log.entryAdded") {
    const Json entry = params.value("entry", Json::object());
    if (entry.value("level", "") == "error") {
      errors_.push_back("log: " + entry.value("text", "") + " (" + entry.value("url", "") + ")");
    }
  } else if (method == "Network.requestWillBeSent") {
    // Noted when the request is sent, so one that later fails is listed as well.
    requests_.push_back(params["request"].value("method", "") + " " + params["request"].value("url", ""));
  }
}

// Files each message first and then asks done about it, so an accepted reply is the last element
// of replies_. It returns at once on a match and leaves later bytes in pending_ for the next call.
// The deadline is looked at only when no whole message is buffered.
std::expected<void, std::string> Browser::read_until(const std::function<bool(const Json&)>& done,
                                                     std::chrono::steady_clock::time_point until) {
  for (;;) {
    // A read can end anywhere: two whole messages and half a third give two rounds here, and the
    // half stays until more bytes arrive.
    for (std::size_t end = pending_.find('\0'); end != std::string::npos; end = pending_.find('\0')) {
      auto message = parse_json(std::string_view(pending_).substr(0, end));
      pending_.erase(0, end + 1);
      if (!message) continue;
      if (message->contains("id")) {
        replies_.push_back(*message);
      } else {
        note_event(*message);
      }
      if (done(*message)) return {};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("no answer from chromium in time"));
    pollfd waiting{from_browser_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, and the deadline check above then ends the loop.
    if (ready <= 0) continue;
    char chunk[1 << 16];
    const ssize_t got = ::read(from_browser_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(std::string("chromium went away"));
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::expected<Json, std::string> Browser::send(const std::string& method, const Json& params,
                                               const std::string& session) {
  const int id = next_id_++;
  Json message{{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  if (!write_all(to_browser_, compact(message) + std::string(1, '\0'))) {
    return std::unexpected(std::string("cannot write to chromium"));
  }
  // Events have no id and count as -1, which never matches because ids start at 1.
  auto arrived = read_until([id](const Json& reply) { return reply.value("id", -1) == id; },
                            std::chrono::steady_clock::now() + kCallWait);
  if (!arrived) return std::unexpected(method + ": " + arrived.error());
  // read_until stopped right after adding the matching reply, so it is at the back; a late reply
  // to an earlier command that timed out would lie before it.
  Json reply = std::move(replies_.back());
  replies_.pop_back();
  if (reply.contains("error")) return std::unexpected(method + ": " + compact(reply["error"]));
  return reply.value("result", Json::object());
}

std::expected<Json, std::string> Browser::call(const std::string& method, const Json& params) {
  return send(method, params, session_);
}

std::expected<Json, std::string> Browser::eval(const std::string& expression) {
  auto result = call("Runtime.evaluate",
                     Json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!result) return std::unexpected(result.error());
  // A script that throws still gets a successful protocol reply; the exception is a field within
  // it.
  if (result->contains("exceptionDetails")) {
    return std::unexpected("the page threw: " + compact((*result)["exceptionDetails"]));
  }
  // A result without a value, such as undefined, becomes JSON null.
  return (*result)["result"].value("value", Json());
}

// The !! turns any truthy value into true, so "document.title" waits for a title that is not
// empty. A promise would count as true at once, since !! applies to the promise itself. An
// expression that throws, perhaps because an element is not there yet, is simply tried again, and
// its error appears only in the final message. The deadline is checked after an evaluation, so
// there is at least one even with a wait of zero.
std::expected<void, std::string> Browser::wait_for(const std::string& expression, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto value = eval("!!(" + expression + ")");
    if (value && value->is_boolean() && value->get<bool>()) return {};
    if (std::chrono::steady_clock::now() > until) {
      return std::unexpected("still not true: " + expression + (value ? "" : " (" + value.error() + ")"));
    }
    // Let the events that came meanwhile be read.
    (void)read_until([](const Json&) { return false; }, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  }
}

std::expected<void, std::string> Browser::open(const std::string& url, const std::string& ready,
                                               std::chrono::milliseconds wait) {
  auto navigated = call("Page.navigate", Json{{"url", url}});
  if (!navigated) return std::unexpected(navigated.error());
  // A failed navigation, such as a refused connection, is also a successful reply, with errorText
  // in it.
  if (navigated->contains("errorText")) return std::unexpected("cannot open " + url + ": " + compact(*navigated));
  return wait_for(ready, wait);
}

std::expected<std::string, std::string> Browser::screenshot() {
  auto shot = call("Page.captureScreenshot", Json{{"format", "png"}});
  if (!shot) return std::unexpected(shot.error());
  const std::string encoded = (*shot)["data"].get<std::string>();
  // The macro gives an upper bound that ignores padding: 8 characters ending in "==" get room for
  // 6 bytes but hold 4. The resize below cuts the string to the size the decoder reports.
  std::string png(BASE64_DECODE_LENGTH(encoded.size()), '\0');
  base64_decode_ctx decoding;
  base64_decode_init(&decoding);
  std::size_t size = png.size();
  if (!base64_decode_update(&decoding, &size, reinterpret_cast<std::uint8_t*>(png.data()), encoded.size(),
                            encoded.data()) ||
      !base64_decode_final(&decoding)) {
    return std::unexpected(std::string("the screenshot is not base64"));
  }
  png.resize(size);
  return png;
}

std::vector<std::string> Browser::errors() const { return errors_; }
std::vector<std::string> Browser::requests() const { return requests_; }

// Clears only what has been read. Events still waiting in the pipe are recorded by the next
// command, after this call.
void Browser::forget_events() {
  errors_.clear();
  requests_.clear();
}

// Reads the file afresh each time, so it includes what a running browser has printed so far; a
// file that cannot be opened gives an empty string.
std::string Browser::log() const {
  std::ifstream in(log_file_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace orvex::testkit
