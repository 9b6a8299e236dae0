// The run's configuration: every setting from the arguments and the
// environment, with its default and its precedence.
#include "main/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

EnvironmentLookup lookup_in(Variables variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

Config resolve(const std::vector<std::string>& words, Variables variables) {
  return resolve_config(Args::parse(words), lookup_in(std::move(variables)));
}

TEST(Config, defaults_when_nothing_is_set) {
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
  EXPECT_EQ(resolve({}, {{"ORVEX_DIR", "/data"}, {"HOME", "/home/u"}}).data_dir, std::filesystem::path("/data"));
  EXPECT_EQ(resolve({}, {{"ORVEX_DIR", ""}, {"HOME", "/home/u"}}).data_dir, std::filesystem::path(""))
      << "set but empty is used as is";
  EXPECT_EQ(resolve({}, {}).data_dir.filename(), ".orvex") << "no HOME: the working directory's .orvex";
}

TEST(Config, model_comes_from_the_option_then_the_environment_then_default) {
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
    if (c.variable) variables["ORVEX_MODEL"] = *c.variable;
    EXPECT_EQ(resolve(c.words, variables).model, c.model) << c.variable.value_or("(unset)");
  }
}

TEST(Config, backend_settings_come_from_their_variables) {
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
  Config config = resolve({}, {{"ORVEX_API_URL", "http://127.0.0.1:1/api//"}, {"ORVEX_API_KEY", "k1"}});
  EXPECT_EQ(config.hosted.base_url, "http://127.0.0.1:1/api");
  EXPECT_EQ(config.hosted.api_key, "k1");
  config = resolve({}, {{"ORVEX_API_KEY", ""}});
  EXPECT_EQ(config.hosted.api_key, std::nullopt);
}

TEST(Config, cost_per_hit_is_a_whole_decimal_number_or_the_default) {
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
  EXPECT_EQ(resolve({"serve", "--host", "127.0.0.2"}, {{"ORVEX_HOST", "localhost"}}).serve.host, "127.0.0.2");
  EXPECT_EQ(resolve({}, {{"ORVEX_SERVE_TOKEN", ""}}).serve.token, std::nullopt) << "an empty token counts as none";
}

TEST(Config, process_environment_treats_text_that_is_not_utf8_as_unset) {
  // Names no other test or setting uses, so nothing needs putting back.
  ::setenv("ORVEX_TEST_CONFIG_TEXT", "plain", 1);
  ::setenv("ORVEX_TEST_CONFIG_BYTES", "bad\xff", 1);
  const EnvironmentLookup environment = process_environment();
  EXPECT_EQ(environment("ORVEX_TEST_CONFIG_TEXT"), "plain");
  EXPECT_EQ(environment("ORVEX_TEST_CONFIG_BYTES"), std::nullopt);
  EXPECT_EQ(environment("ORVEX_TEST_CONFIG_UNSET"), std::nullopt);
  ::unsetenv("ORVEX_TEST_CONFIG_TEXT");
  ::unsetenv("ORVEX_TEST_CONFIG_BYTES");
}

}  // namespace
}  // namespace orvex
