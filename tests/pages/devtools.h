// Headless Chromium for the page tests, driven through its DevTools protocol
// over a pipe (--remote-debugging-pipe: JSON messages ended by a NUL byte on
// descriptors 3 and 4), with a fresh profile, no network of its own beyond
// what a page asks for, and no sandbox only when the tests run as root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace orvex::testkit {

// Chromium from ORVEX_CHROMIUM, else `chromium` on PATH; nothing when neither is there.
std::optional<std::filesystem::path> find_chromium();

class Browser {
 public:
  // Starts the browser with a profile in `profile_dir` and opens one tab at
  // about:blank, 1280×800, with the console, network and page events on.
  static std::expected<std::unique_ptr<Browser>, std::string> start(const std::filesystem::path& chromium,
                                                                    const std::filesystem::path& profile_dir,
                                                                    const std::vector<std::string>& extra_flags = {});
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends a command to the tab and waits for its result; an error reply or
  // a browser that went away is the error.
  std::expected<Json, std::string> call(const std::string& method, const Json& params = Json::object());

  // Opens `url` in the tab and waits until `ready` (a JavaScript expression)
  // is true there, or fails after `wait`.
  std::expected<void, std::string> open(const std::string& url, const std::string& ready,
                                        std::chrono::milliseconds wait = std::chrono::seconds(20));
  // The value of a JavaScript expression (promises awaited), as JSON.
  std::expected<Json, std::string> eval(const std::string& expression);
  // Waits until the expression is true in the tab.
  std::expected<void, std::string> wait_for(const std::string& expression,
                                            std::chrono::milliseconds wait = std::chrono::seconds(20));
  // The tab as a PNG image, 1280×800.
  std::expected<std::string, std::string> screenshot();

  // What the tab reported: console errors and uncaught exceptions, and every
  // request it sent ("GET http://...").
  std::vector<std::string> errors() const;
  std::vector<std::string> requests() const;
  // Forgets the errors and requests seen so far.
  void forget_events();
  // Everything the browser printed, for failure messages.
  std::string log() const;

 private:
  Browser() = default;
  std::expected<Json, std::string> send(const std::string& method, const Json& params, const std::string& session);
  std::expected<void, std::string> read_until(const std::function<bool(const Json&)>& done,
                                              std::chrono::steady_clock::time_point until);
  void note_event(const Json& message);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::filesystem::path log_file_;
  std::string pending_;
  int next_id_ = 1;
  std::string session_;
  std::vector<Json> replies_;
  std::vector<std::string> errors_;
  std::vector<std::string> requests_;
};

}  // namespace orvex::testkit
