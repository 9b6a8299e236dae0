// What the page tests share: a browser per test (skipped, with the reason,
// where Chromium is missing), checks that a page loaded cleanly, screenshots.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devtools.h"
#include "support/run.h"

namespace orvex::testkit {

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto chromium = find_chromium();
    if (!chromium) {
      GTEST_SKIP() << "these tests need headless Chromium: install Debian's chromium (scripts/bootstrap.sh does) "
                      "or point ORVEX_CHROMIUM at one";
    }
    start_browser({});
  }

  void start_browser(const std::vector<std::string>& flags) {
    browser.reset();
    auto started = Browser::start(*find_chromium(), profiles.tmp / ("profile-" + std::to_string(++browsers)), flags);
    ASSERT_TRUE(started) << started.error();
    browser = std::move(*started);
  }

  // No console error, no uncaught exception, and every request a GET of 127.0.0.1.
  void expect_clean_load(const std::string& what) {
    EXPECT_EQ(browser->errors(), std::vector<std::string>{}) << what << "\n" << browser->log();
    expect_only_local_gets(what);
  }
  void expect_only_local_gets(const std::string& what) {
    for (const std::string& request : browser->requests()) {
      EXPECT_TRUE(request.starts_with("GET http://127.0.0.1:")) << what << ": " << request;
    }
    EXPECT_FALSE(browser->requests().empty()) << what;
  }

  Json eval(const std::string& expression) {
    auto value = browser->eval(expression);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : Json();
  }

  void wait_for(const std::string& expression) {
    auto done = browser->wait_for(expression);
    ASSERT_TRUE(done) << done.error() << "\n" << browser->log();
  }

  // Where `make screenshots` wants them (ORVEX_SCREENSHOTS_DIR); nothing otherwise.
  static std::optional<std::filesystem::path> screenshots_dir() {
    const char* dir = std::getenv("ORVEX_SCREENSHOTS_DIR");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return std::filesystem::path(dir);
  }

  // The tab as a PNG file.
  void save_screenshot(const std::filesystem::path& file) {
    auto png = browser->screenshot();
    ASSERT_TRUE(png) << png.error();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *png;
  }

  Sandbox profiles;
  std::unique_ptr<Browser> browser;
  int browsers = 0;
};

}  // namespace orvex::testkit
