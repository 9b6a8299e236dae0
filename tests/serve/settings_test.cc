// Listening address, token and start-up text of the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "serve/settings.h"

namespace orvex {
namespace {

TEST(ServeSettings, port_accepts_only_plain_decimal_numbers_up_to_65535) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"9000", 9000},  {"0", 0},           {"65535", 65535},     {"0080", 80},
      {"65536", {}},   {"70000", {}},      {"99999999999999999999", {}},
      {"", {}},        {"abc", {}},        {"-1", {}},           {"+80", {}},
      {" 80", {}},     {"80 ", {}},        {"8o", {}},           {"0x50", {}},
      {"80.0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

// Sets the server's variables for one test and puts the old values back.
class ServeEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"ORVEX_PORT", "ORVEX_HOST", "ORVEX_SERVE_TOKEN", "ORVEX_BACKEND",
                                           "ORVEX_SERVE_ORIGINS"};

  void SetUp() override {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kNames) {
      if (const auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(ServeEnvironment, port_comes_from_the_option_then_the_environment_then_9000) {
  const struct {
    std::optional<std::string> option;
    const char* env;  // ORVEX_PORT, or unset
    std::uint16_t port;
  } cases[] = {
      {"8123", "9123", 8123},           {std::nullopt, "9123", 9123},    {std::nullopt, nullptr, 9000},
      {"70000", nullptr, 9000},         {"70000", "9123", 9123},         {"abc", "9123", 9123},
      {std::nullopt, "abc", 9000},      {"", "9123", 9123},              {"70000", "70000", 9000},
      {"0", "9123", 0},
  };
  for (const auto& c : cases) {
    if (c.env) {
      set("ORVEX_PORT", c.env);
    } else {
      ::unsetenv("ORVEX_PORT");
    }
    EXPECT_EQ(resolve_settings(ServeOptions{c.option, std::nullopt}).port, c.port)
        << "option " << c.option.value_or("(none)") << ", ORVEX_PORT " << (c.env ? c.env : "(unset)");
  }
}

TEST_F(ServeEnvironment, host_token_and_backend_defaults_and_overrides) {
  ServeSettings settings = resolve_settings(ServeOptions{});
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.token, std::nullopt);
  EXPECT_EQ(settings.backend, "local");

  set("ORVEX_HOST", "localhost");
  set("ORVEX_SERVE_TOKEN", "s3cret");
  set("ORVEX_BACKEND", "Mock");  // shown as given, even when it names no backend
  settings = resolve_settings(ServeOptions{});
  EXPECT_EQ(settings.host, "localhost");
  EXPECT_EQ(settings.token, "s3cret");
  EXPECT_EQ(settings.backend, "Mock");

  EXPECT_EQ(resolve_settings(ServeOptions{std::nullopt, "127.0.0.2"}).host, "127.0.0.2");

  set("ORVEX_SERVE_TOKEN", "");
  EXPECT_EQ(resolve_settings(ServeOptions{}).token, std::nullopt) << "an empty token counts as none";
}

TEST_F(ServeEnvironment, allowed_origins_come_from_the_environment) {
  EXPECT_TRUE(resolve_settings(ServeOptions{}).allowed_origins.empty());
  set("ORVEX_SERVE_ORIGINS", "https://app.example.com, http://localhost:8080/");
  EXPECT_EQ(resolve_settings(ServeOptions{}).allowed_origins,
            (std::vector<std::string>{"https://app.example.com", "http://localhost:8080"}));
  set("ORVEX_SERVE_ORIGINS", "*");
  EXPECT_EQ(resolve_settings(ServeOptions{}).allowed_origins, std::vector<std::string>{"*"});
}

TEST(ServeBanner, lines_are_exact) {
  ServeSettings open{"127.0.0.1", 9000, std::nullopt, "mock"};
  EXPECT_EQ(banner_head(open, 9000),
            "orvex serving on http://127.0.0.1:9000\n"
            "  backend: mock   \u00b7   auth: open (localhost)\n");
  ServeSettings guarded{"0.0.0.0", 8080, "tok", "local"};
  EXPECT_EQ(banner_head(guarded, 8080),
            "orvex serving on http://0.0.0.0:8080\n"
            "  backend: local   \u00b7   auth: bearer token required\n");
  EXPECT_EQ(banner_routes(),
            "  POST /decide  { schema, state }   -> { answers, cached }   (caches on a miss)\n"
            "  POST /recall  { schema, state }   -> { hit, answers }      (never calls a backend)\n"
            "  GET  /stats   \u00b7   GET /health\n");
}

TEST(ServeBanner, warning_only_without_token_away_from_127_0_0_1) {
  const struct {
    const char* host;
    std::optional<std::string> token;
    bool warns;
  } cases[] = {
      {"127.0.0.1", std::nullopt, false}, {"0.0.0.0", std::nullopt, true}, {"localhost", std::nullopt, true},
      {"127.0.0.2", std::nullopt, true},  {"0.0.0.0", "tok", false},       {"127.0.0.1", "tok", false},
  };
  for (const auto& c : cases) {
    const auto warning = exposure_warning(ServeSettings{c.host, 9000, c.token, "mock"});
    EXPECT_EQ(warning.has_value(), c.warns) << c.host;
  }
  EXPECT_EQ(exposure_warning(ServeSettings{"0.0.0.0", 9000, std::nullopt, "mock"}),
            "  warning: exposed on 0.0.0.0 with no ORVEX_SERVE_TOKEN \u2014 anyone who can reach it can use "
            "your backend.\n");
}

}  // namespace
}  // namespace orvex
