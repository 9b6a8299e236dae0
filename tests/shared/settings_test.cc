// Reading the shared tier's address, time-out and prefix from their texts,
// and showing the address without its password.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shared/settings.h"

namespace orvex {
namespace {

// Feeds parse_shared_settings with an address, a time-out and a prefix, where an absent optional
// selects the default, and checks either the parsed fields or the error text. shown_address turns
// the fields back into an address that can be displayed, leaving out the password. Nothing
// connects to a server, so the hosts and socket paths need not exist.
TEST(SharedSettings, addresses_give_host_port_socket_database_and_credentials) {
  const struct {
    const char* address;
    std::string host;
    int port;
    std::string socket;
    std::int64_t database;
    std::optional<std::string> user, password;
    std::string shown;
  } cases[] = {
      {"redis://cache.internal", "cache.internal", 6379, "", 0, {}, {}, "redis://cache.internal:6379/0"},
      {"redis://10.0.0.5:7000/3", "10.0.0.5", 7000, "", 3, {}, {}, "redis://10.0.0.5:7000/3"},
      {"redis://127.0.0.1/", "127.0.0.1", 6379, "", 0, {}, {}, "redis://127.0.0.1:6379/0"},
      {"redis://:s3cret@h:1", "h", 1, "", 0, {}, "s3cret", "redis://h:1/0"},
      {"redis://team:s3cret@h/2", "h", 6379, "", 2, "team", "s3cret", "redis://team@h:6379/2"},
      {"redis://:p%40ss%2Fw@h", "h", 6379, "", 0, {}, "p@ss/w", "redis://h:6379/0"},
      {"redis://:a@b@h", "h", 6379, "", 0, {}, "a@b", "redis://h:6379/0"},
      {"redis://[::1]:6380/1", "::1", 6380, "", 1, {}, {}, "redis://[::1]:6380/1"},
      {"unix:///run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", 0, {}, {}, "unix:///run/redis/redis.sock"},
      {"unix:///tmp/r.sock?db=5", "", 6379, "/tmp/r.sock", 5, {}, {}, "unix:///tmp/r.sock?db=5"},
      {"unix://:s3cret@/tmp/r.sock?db=2", "", 6379, "/tmp/r.sock", 2, {}, "s3cret", "unix:///tmp/r.sock?db=2"},
      {"unix://team:p%40ss@/tmp/r.sock", "", 6379, "/tmp/r.sock", 0, "team", "p@ss", "unix://team@/tmp/r.sock"},
      {"unix:///tmp/at@sign.sock", "", 6379, "/tmp/at@sign.sock", 0, {}, {}, "unix:///tmp/at@sign.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto settings = parse_shared_settings(c.address, std::nullopt, std::nullopt);
    // The fields below exist only after a successful parse, so the test has to stop here on an
    // error.
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->host, c.host);
    // Socket addresses have no port, but the field still holds 6379.
    EXPECT_EQ(settings->port, c.port);
    EXPECT_EQ(settings->socket_path, c.socket);
    EXPECT_EQ(settings->database, c.database);
    EXPECT_EQ(settings->user, c.user);
    EXPECT_EQ(settings->password, c.password);
    EXPECT_EQ(shown_address(*settings), c.shown);
    EXPECT_EQ(settings->timeout, kDefaultSharedTimeout);
    EXPECT_EQ(settings->prefix, "orvex:");
  }
}

// The scheme must be lower case, a user needs a password, and a socket path must be absolute. Port
// 0 is refused here, while parse_port of the server accepts it.
TEST(SharedSettings, malformed_addresses_are_refused_without_repeating_them) {
  const char* cases[] = {
      "",
      "cache.internal:6379",
      "REDIS://h",
      "rediss://h",
      "http://h",
      "redis://",
      "redis://:pw@",
      "redis://h:",
      "redis://h:0",
      "redis://h:65536",
      "redis://h:http",
      "redis://h/db",
      "redis://h/-1",
      "redis://h/1/2",
      "redis://onlyuser@h",
      "redis://:bad%zzsecret@h",
      "redis://[::1",
      "redis://[::1]x",
      "unix://",
      "unix://relative.sock",
      "unix:///tmp/r.sock?db=x",
      "unix:///tmp/r.sock?timeout=3",
      "unix://onlyuser@/tmp/r.sock",
      "unix://:bad%zzsecret@/tmp/r.sock",
      "unix://:secret@relative.sock",
  };
  for (const char* address : cases) {
    SCOPED_TRACE(address);
    const auto settings = parse_shared_settings(address, std::nullopt, std::nullopt);
    ASSERT_FALSE(settings);
    EXPECT_TRUE(settings.error().starts_with("ORVEX_SHARED must be redis://")) << settings.error();
    // Several addresses carry "secret" in their password, some after the invalid escape %zz. An
    // error that quoted its input, or just the part it could not decode, would fail here.
    EXPECT_EQ(settings.error().find("secret"), std::string::npos) << settings.error();
  }
}

// An empty text is refused and does not mean the default; that takes an absent optional. Both ends
// of the range are tried with their neighbours: 1 and 60000 pass, 0 and 60001 do not.
TEST(SharedSettings, timeout_is_whole_milliseconds_from_1_to_60000) {
  const struct {
    const char* text;
    std::optional<int> millis;
  } cases[] = {
      {"1", 1}, {"250", 250}, {"60000", 60000}, {"0", {}}, {"60001", {}}, {"", {}},
      {"-5", {}}, {"+5", {}}, {"1.5", {}}, {" 5", {}}, {"5ms", {}}, {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The address is a valid one, so a refusal can come only from the time-out text.
    const auto settings = parse_shared_settings("redis://h", c.text, std::nullopt);
    if (c.millis) {
      ASSERT_TRUE(settings) << settings.error();
      EXPECT_EQ(settings->timeout.count(), *c.millis);
    } else {
      ASSERT_FALSE(settings);
      // The message begins with the name of the variable, which tells the user which of the
      // settings to correct.
      EXPECT_TRUE(settings.error().starts_with("ORVEX_SHARED_TIMEOUT_MS")) << settings.error();
    }
  }
}

// An empty prefix stays empty and does not fall back to "orvex:", which an absent one gives. No
// separator is added either, so "team-a:" has to bring its own colon.
TEST(SharedSettings, prefix_is_taken_as_given_and_may_be_empty) {
  EXPECT_EQ(parse_shared_settings("redis://h", std::nullopt, "team-a:")->prefix, "team-a:");
  EXPECT_EQ(parse_shared_settings("redis://h", std::nullopt, "")->prefix, "");
}

}  // namespace
}  // namespace orvex
