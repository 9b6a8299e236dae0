// Port texts and the start-up text of the server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serve/settings.h"

namespace orvex {
namespace {

// Compares parse_port with a table of texts, then the functions that turn a ServeSettings into the
// start-up banner and its warnings. The settings are built by hand and no test starts a server, so
// a failure here points at the text functions alone. Banner and warning texts are compared whole,
// which means a change of wording, spacing or line ends has to be made here too.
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
  // An empty {} in the table means refused, which keeps a refusal apart from port 0, an accepted
  // value. "0080" gives 80, so leading zeros do not turn the number octal, and the twenty-digit
  // text must be refused rather than wrap round. The quotes in the message make the blanks in "
  // 80" and "80 " visible.
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

TEST(ServeBanner, lines_are_exact) {
  ServeSettings open{"127.0.0.1", 9000, std::nullopt};
  EXPECT_EQ(banner_head(open, "mock", 9000),
            "orvex serving on http://127.0.0.1:9000\n"
            "  backend: mock   \u00b7   auth: open (localhost)\n");
  // Because the whole text is compared, this also holds the banner to saying that a token is
  // required without printing the token.
  ServeSettings guarded{"0.0.0.0", 8080, "tok"};
  EXPECT_EQ(banner_head(guarded, "local", 8080),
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
    const auto warning = exposure_warning(ServeSettings{c.host, 9000, c.token});
    EXPECT_EQ(warning.has_value(), c.warns) << c.host;
  }
  EXPECT_EQ(exposure_warning(ServeSettings{"0.0.0.0", 9000, std::nullopt}),
            "  warning: exposed on 0.0.0.0 with no ORVEX_SERVE_TOKEN \u2014 anyone who can reach it can use "
            "your backend.\n");
}

TEST(ServeBanner, warning_when_the_origin_list_lets_every_site_in) {
  const std::string any_site = "  warning: ORVEX_SERVE_ORIGINS lists ";
  const struct {
    std::vector<std::string> origins;
    std::optional<std::string> warning;
  } cases[] = {
      {{}, std::nullopt},
      {{"https://app.example.com", "http://localhost:8080"}, std::nullopt},
      {{"https://null.example.com", "nullx"}, std::nullopt},
      {{"*"}, any_site + "* \u2014 any site may then call the API.\n"},
      {{"https://app.example.com", "null"},
       any_site + "null \u2014 any site may then call the API (any page can send Origin: null).\n"},
      {{"NULL"}, any_site + "NULL \u2014 any site may then call the API (any page can send Origin: null).\n"},
  };
  for (const auto& c : cases) {
    ServeSettings settings;
    settings.allowed_origins = c.origins;
    EXPECT_EQ(open_origins_warning(settings), c.warning) << testing::PrintToString(c.origins);
  }
}

}  // namespace
}  // namespace orvex
