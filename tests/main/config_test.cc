// The run's configuration: every setting from the arguments and the
// environment, with its default and its precedence.
#include "main/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// Stands in for the process environment. The map moves into the returned function, which therefore
// stays usable after this call. A name that is absent gives nullopt, while one set to "" gives an
// empty string, a difference many settings depend on.
EnvironmentLookup lookup_in(Variables variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// Goes through the real argument parser and resolver, but reads variables only from the given map,
// so the shell that runs the tests cannot change these settings.
Config resolve(const std::vector<std::string>& words, Variables variables) {
  return resolve_config(Args::parse(words), lookup_in(std::move(variables)));
}

TEST(Config, defaults_when_nothing_is_set) {
  // HOME is given only to make the data directory predictable; all other values are defaults.
  const Config config = resolve({}, {{"HOME", "/home/u"}});
  EXPECT_EQ(config.data_dir, std::filesystem::path("/home/u/.orvex"));
  EXPECT_EQ(config.model, "default");
  EXPECT_EQ(config.backend.name, "local");
  EXPECT_EQ(config.backend.local_url, "http://127.0.0.1:8080/v1/decide");
  EXPECT_EQ(config.backend.zarn_url, kDefaultZarnUrl);
  EXPECT_EQ(config.backend.zarn_model, "zarn-latest");
  EXPECT_EQ(config.backend.zarn_key, std::nullopt);
  EXPECT_EQ(config.hosted.base_url, kDefaultApiUrl);
  EXPECT_EQ(config.hosted.api_key, std::nullopt);
  EXPECT_EQ(config.cost_per_hit_usd, 0.0002);
  EXPECT_EQ(config.serve.host, "127.0.0.1");
  EXPECT_EQ(config.serve.port, 9000);
  EXPECT_EQ(config.serve.token, std::nullopt);
}

TEST(Config, data_directory_comes_from_orvex_dir_then_home) {
  // ORVEX_DIR is the directory itself, whereas .orvex is appended to HOME.
  EXPECT_EQ(resolve({}, {{"ORVEX_DIR", "/data"}, {"HOME", "/home/u"}}).data_dir, std::filesystem::path("/data"));
  EXPECT_EQ(resolve({}, {{"ORVEX_DIR", ""}, {"HOME", "/home/u"}}).data_dir, std::filesystem::path(""))
      << "set but empty is used as is";
  // Only the last part is compared, since the working directory depends on where the tests are
  // run.
  EXPECT_EQ(resolve({}, {}).data_dir.filename(), ".orvex") << "no HOME: the working directory's .orvex";
}

TEST(Config, model_comes_from_the_option_then_the_environment_then_default) {
  // The variable is optional so that a row can tell unset from set but empty. "--model=" is an
  // option with an empty value and wins, while a bare "--model" is a flag and leaves the choice to
  // the environment.
  const struct {
    std::vector<std::string> words;
    std::optional<std::string> variable;
    std::string model;
  } cases[] = {
      {{}, std::nullopt, "default"},
      {{"--model", "m1"}, std::nullopt, "m1"},
      {{}, "", ""},  // set but empty is used as is
      {{"--model="}, std::nullopt, ""},
      {{}, "env-model", "env-model"},
      {{"--model", "m2"}, "env-model", "m2"},
      {{"--model"}, "env-model", "env-model"},  // a flag has no value
  };
  for (const auto& c : cases) {
    Variables variables;
    // An unset variable is left out of the map altogether; storing "" would test another case.
    if (c.variable) variables["ORVEX_MODEL"] = *c.variable;
    EXPECT_EQ(resolve(c.words, variables).model, c.model) << c.variable.value_or("(unset)");
  }
}

TEST(Config, backend_settings_come_from_their_variables) {
  // Setting ORVEX_ZARN_MODEL to "" replaces the default zarn-latest, because only an unset
  // variable falls back.
  const Config config = resolve({}, {{"ORVEX_BACKEND", "Mock"},
                                     {"ORVEX_LOCAL_URL", "http://127.0.0.1:1/d"},
                                     {"ORVEX_ZARN_URL", "http://127.0.0.1:2/z"},
                                     {"ORVEX_ZARN_MODEL", ""}});
  EXPECT_EQ(config.backend.name, "Mock") << "kept as given, even when it names no backend";
  EXPECT_EQ(config.backend.local_url, "http://127.0.0.1:1/d");
  EXPECT_EQ(config.backend.zarn_url, "http://127.0.0.1:2/z");
  EXPECT_EQ(config.backend.zarn_model, "");
}

TEST(Config, hosted_model_key_comes_from_the_first_key_variable_that_is_set) {
  // PELLORY_API_KEY is looked at before ZARN_API_KEY. The first one that is set ends the search
  // even when it is empty, so "" with "zk-1" gives "" and not "zk-1".
  const struct {
    std::optional<std::string> pellory;
    std::optional<std::string> zarn;
    std::optional<std::string> key;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "zk-1", "zk-1"},
      {"pk-1", "zk-1", "pk-1"},
      {"pk-1", std::nullopt, "pk-1"},
      {"", "zk-1", ""},  // set but empty still wins
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    Variables variables;
    if (c.pellory) variables["PELLORY_API_KEY"] = *c.pellory;
    if (c.zarn) variables["ZARN_API_KEY"] = *c.zarn;
    EXPECT_EQ(resolve({}, variables).backend.zarn_key, c.key)
        << c.pellory.value_or("<unset>") << " " << c.zarn.value_or("<unset>");
  }
}

TEST(Config, catalogue_url_loses_trailing_slashes_and_an_empty_key_is_none) {
  // All trailing slashes go, not just one, so that a path can be appended to the address.
  Config config = resolve({}, {{"ORVEX_API_URL", "http://127.0.0.1:1/api//"}, {"ORVEX_API_KEY", "k1"}});
  EXPECT_EQ(config.hosted.base_url, "http://127.0.0.1:1/api");
  EXPECT_EQ(config.hosted.api_key, "k1");
  config = resolve({}, {{"ORVEX_API_KEY", ""}});
  // Here empty means no key, unlike the hosted model key above, where an empty value is kept.
  EXPECT_EQ(config.hosted.api_key, std::nullopt);
}

TEST(Config, cost_per_hit_is_a_whole_decimal_number_or_the_default) {
  // The entire text must be one finite decimal number. Surrounding space, a cut-off exponent,
  // hexadecimal, inf, nan and a number too large for a double such as 1e400 all give 0.0002,
  // without an error. A sign is allowed, so -1 is taken as it stands.
  const struct {
    std::optional<std::string> text;
    double cost;
  } cases[] = {
      {std::nullopt, 0.0002}, {"0.01", 0.01},  {"1e-3", 0.001},   {"2E+2", 200},     {"+0.5", 0.5},
      {"-1", -1},             {"0", 0},         {".5", 0.5},       {"5.", 5},         {"007", 7},
      {"abc", 0.0002},        {"", 0.0002},     {" 0.01", 0.0002}, {"0.01 ", 0.0002}, {"0.01\n", 0.0002},
      {"1e", 0.0002},         {"1e+", 0.0002},  {".", 0.0002},     {"+", 0.0002},     {"--1", 0.0002},
      {"0x10", 0.0002},       {"inf", 0.0002},  {"nan", 0.0002},   {"1,5", 0.0002},   {"1e400", 0.0002},
  };
  for (const auto& c : cases) {
    Variables variables;
    if (c.text) variables["ORVEX_COST_PER_HIT_USD"] = *c.text;
    EXPECT_DOUBLE_EQ(resolve({}, variables).cost_per_hit_usd, c.cost) << (c.text ? "\"" + *c.text + "\"" : "unset");
  }
}

TEST(Config, serve_port_comes_from_the_option_then_the_environment_then_9000) {
  // Each source is tried in turn, and one that does not hold a port is passed over. Option "70000"
  // exceeds 65535, so "9123" is used; with "70000" in both places the result is 9000. Zero is a
  // valid port and stops the search.
  const struct {
    std::optional<std::string> option;
    std::optional<std::string> variable;  // ORVEX_PORT
    std::uint16_t port;
  } cases[] = {
      {"8123", "9123", 8123},      {std::nullopt, "9123", 9123},  {std::nullopt, std::nullopt, 9000},
      {"70000", std::nullopt, 9000}, {"70000", "9123", 9123},     {"abc", "9123", 9123},
      {std::nullopt, "abc", 9000}, {"", "9123", 9123},            {"70000", "70000", 9000},
      {"0", "9123", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    // The joined form carries an empty option through as an empty value.
    if (c.option) words = {"serve", "--port=" + *c.option};
    Variables variables;
    if (c.variable) variables["ORVEX_PORT"] = *c.variable;
    EXPECT_EQ(resolve(words, variables).serve.port, c.port)
        << "option " << c.option.value_or("(none)") << ", ORVEX_PORT " << c.variable.value_or("(unset)");
  }
}

TEST(Config, serve_host_and_token_defaults_and_overrides) {
  Config config = resolve({}, {{"ORVEX_HOST", "localhost"}, {"ORVEX_SERVE_TOKEN", "s3cret"}});
  EXPECT_EQ(config.serve.host, "localhost");
  EXPECT_EQ(config.serve.token, "s3cret");
  // The option wins over ORVEX_HOST, the same order as for the port.
  EXPECT_EQ(resolve({"serve", "--host", "127.0.0.2"}, {{"ORVEX_HOST", "localhost"}}).serve.host, "127.0.0.2");
  EXPECT_EQ(resolve({}, {{"ORVEX_SERVE_TOKEN", ""}}).serve.token, std::nullopt) << "an empty token counts as none";
}

TEST(Config, serve_origins_come_from_a_comma_separated_list) {
  EXPECT_TRUE(resolve({}, {}).serve.allowed_origins.empty());
  // Spaces around an entry and its final slash are removed, and the empty piece after the last
  // comma is dropped.
  EXPECT_EQ(resolve({}, {{"ORVEX_SERVE_ORIGINS", " https://app.example.com, http://localhost:8080/ ,"}})
                .serve.allowed_origins,
            (std::vector<std::string>{"https://app.example.com", "http://localhost:8080"}));
  EXPECT_EQ(resolve({}, {{"ORVEX_SERVE_ORIGINS", "*"}}).serve.allowed_origins, std::vector<std::string>{"*"});
}

TEST(Config, process_environment_gives_a_set_variable_as_its_bytes) {
  // Names no other test or setting uses, so nothing needs putting back.
  ::setenv("ORVEX_TEST_CONFIG_TEXT", "plain", 1);
  ::setenv("ORVEX_TEST_CONFIG_BYTES", "bad\xff", 1);
  // The only test here that reads the real environment; the others use lookup_in().
  const EnvironmentLookup environment = process_environment();
  EXPECT_EQ(environment("ORVEX_TEST_CONFIG_TEXT"), "plain");
  // The byte 0xff never occurs in UTF-8, so this shows that the lookup neither repairs nor rejects
  // a value. Judging the text is left to the settings that need it.
  EXPECT_EQ(environment("ORVEX_TEST_CONFIG_BYTES"), "bad\xff");
  EXPECT_EQ(environment("ORVEX_TEST_CONFIG_UNSET"), std::nullopt);
  ::unsetenv("ORVEX_TEST_CONFIG_TEXT");
  ::unsetenv("ORVEX_TEST_CONFIG_BYTES");
}

// A variable set to bytes that are not UTF-8 is never taken as unset: it is
// used as its bytes where bytes will do, and otherwise reported by name.
TEST(Config, a_variable_that_is_not_utf8_is_used_or_named_never_dropped) {
  // 0xe4 opens a three-byte sequence in UTF-8, but an "s" follows, so the text is invalid.
  const std::string latin1 = "p\xe4ss";
  EXPECT_EQ(resolve({}, {{"ORVEX_SERVE_TOKEN", latin1}}).serve.token, latin1) << "a token is compared as its bytes";
  EXPECT_EQ(resolve({}, {{"ORVEX_DIR", "/tmp/d\xe4ta"}}).data_dir, "/tmp/d\xe4ta") << "a path is bytes";
  // The problem is kept in the configuration instead of ending the call, so resolving always
  // returns and the caller decides when to report it.
  EXPECT_EQ(resolve({}, {{"ORVEX_MODEL", latin1}}).model_error, "ORVEX_MODEL is set but is not valid UTF-8 text");
  EXPECT_EQ(resolve({}, {{"ORVEX_ZARN_MODEL", latin1}}).backend.problem,
            "ORVEX_ZARN_MODEL is set but is not valid UTF-8 text");

  // A set of variables and the one among them that the message must name.
  struct Case {
    Variables variables;
    std::string named;
  };
  // The last two rows have a good address, so the error can only come from the timeout or the
  // prefix.
  const std::vector<Case> shared_cases{
      {{{"ORVEX_SHARED", "redis://h\xe4st:6379"}}, "ORVEX_SHARED"},
      {{{"ORVEX_SHARED", "redis://:p\xe4ss@cache"}}, "ORVEX_SHARED"},
      {{{"ORVEX_SHARED", "redis://cache"}, {"ORVEX_SHARED_TIMEOUT_MS", "5\xe4"}}, "ORVEX_SHARED_TIMEOUT_MS"},
      {{{"ORVEX_SHARED", "redis://cache"}, {"ORVEX_SHARED_PREFIX", "t\xe4:"}}, "ORVEX_SHARED_PREFIX"},
  };
  for (const Case& c : shared_cases) {
    const Config config = resolve({}, c.variables);
    // shared has two layers: empty means no shared tier was asked for, and otherwise it holds
    // either the settings or an error. The outer layer is checked first because the inner one may
    // not be read without it.
    ASSERT_TRUE(config.shared) << c.named << ": a set variable must not count as unset";
    ASSERT_FALSE(*config.shared) << c.named;
    EXPECT_EQ(config.shared->error(), c.named + " is set but is not valid UTF-8 text");
    // The address can contain a password, as in the second row, and error messages may end up in
    // logs.
    EXPECT_EQ(config.shared->error().find("p\xe4ss"), std::string::npos) << "the message never repeats the value";
  }
}

TEST(Config, the_shared_tier_is_configured_only_by_orvex_shared) {
  // A timeout and a prefix alone do not turn the tier on.
  EXPECT_FALSE(resolve({}, {{"ORVEX_SHARED_TIMEOUT_MS", "50"}, {"ORVEX_SHARED_PREFIX", "t:"}}).shared);
  EXPECT_FALSE(resolve({}, {{"ORVEX_SHARED", ""}}).shared) << "an empty address is no shared tier, silently";

  // The address is taken apart into password "pw" after an empty user name, host "cache", port
  // 7000 and database 2; timeout and prefix come from their own variables.
  const Config config = resolve({}, {{"ORVEX_SHARED", "redis://:pw@cache:7000/2"},
                                     {"ORVEX_SHARED_TIMEOUT_MS", "50"},
                                     {"ORVEX_SHARED_PREFIX", "t:"}});
  ASSERT_TRUE(config.shared && *config.shared);
  EXPECT_EQ((*config.shared)->host, "cache");
  EXPECT_EQ((*config.shared)->port, 7000);
  EXPECT_EQ((*config.shared)->database, 2);
  EXPECT_EQ((*config.shared)->password, "pw");
  EXPECT_EQ((*config.shared)->timeout.count(), 50);
  EXPECT_EQ((*config.shared)->prefix, "t:");

  const Config wrong = resolve({}, {{"ORVEX_SHARED", "cache:6379"}});
  ASSERT_TRUE(wrong.shared);
  ASSERT_FALSE(*wrong.shared);
  EXPECT_TRUE(wrong.shared->error().starts_with("ORVEX_SHARED must be"));
}

TEST(Config, model_with_a_line_feed_is_an_error_from_either_source) {
  // Only the name that is actually used is checked, so a bad variable behind a good option does no
  // harm. A line feed anywhere is refused, even as the whole name, while a carriage return and an
  // empty name pass.
  const struct {
    std::vector<std::string> words;
    std::optional<std::string> variable;
    bool refused;
  } cases[] = {
      {{"decide", "--model", "m\na@1"}, std::nullopt, true},
      {{}, "m\n", true},
      {{}, "\n", true},
      {{"decide", "--model", "m"}, "bad\nname", false},  // the option wins, the variable is not used
      {{}, "m\ra", false},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    Variables variables;
    if (c.variable) variables["ORVEX_MODEL"] = *c.variable;
    const Config config = resolve(c.words, variables);
    // Comparing has_value() covers both directions: refused rows need an error, and the others
    // must have none.
    EXPECT_EQ(config.model_error.has_value(), c.refused) << config.model;
    if (c.refused) {
      EXPECT_EQ(*config.model_error, "the model name may not contain a line feed");
    }
  }
}

TEST(Config, saved_key_is_used_when_the_variable_is_unset_or_empty) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "orvex-config-saved-key";
  // Clears what an interrupted earlier run may have left, since the first check needs the key file
  // to be absent.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_EQ(resolve({}, {{"ORVEX_DIR", dir.string()}}).hosted.api_key, std::nullopt) << "no file, no key";
  // The temporary stream closes at the end of the statement, so the key is on disk before the next
  // line reads it. The spaces and the newline around it must be trimmed.
  std::ofstream(dir / "apikey") << "  wk-saved \n";
  EXPECT_EQ(resolve({}, {{"ORVEX_DIR", dir.string()}}).hosted.api_key, "wk-saved");
  // An empty variable counts as none and falls back to the file; a variable with text, as in the
  // next line, wins over it.
  EXPECT_EQ(resolve({}, {{"ORVEX_DIR", dir.string()}, {"ORVEX_API_KEY", ""}}).hosted.api_key, "wk-saved");
  EXPECT_EQ(resolve({}, {{"ORVEX_DIR", dir.string()}, {"ORVEX_API_KEY", "wk-env"}}).hosted.api_key, "wk-env");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvex
