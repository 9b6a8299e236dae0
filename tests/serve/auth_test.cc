// The bearer-token check.
#include <gtest/gtest.h>

#include "serve/auth.h"

namespace orvex {
namespace {

// Prefixes are removed one after another and blanks trimmed at the end: "Bearer Bearer  tok  "
// becomes " tok  " and then "tok". A value that is just the prefix gives an empty credential,
// which the table of is_authorised shows being refused when the token is "tok".
TEST(ServeAuth, credential_drops_every_leading_bearer_then_trims) {
  const struct {
    const char* value;
    const char* credential;
  } cases[] = {
      {"Bearer tok", "tok"},
      {"tok", "tok"},
      {"Bearer Bearer  tok  ", "tok"},
      {"  tok\t", "tok"},
      {"bearer tok", "bearer tok"},  // the prefix is case-sensitive
      {"BearerTok", "BearerTok"},    // no space, no prefix
      {"Bearer ", ""},
      {"Basic tok", "Basic tok"},
      {"tok Bearer ", "tok Bearer"},  // only leading prefixes go
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_credential(c.value), c.credential) << '"' << c.value << '"';
}

// Length counts as well as content, so a proper prefix such as "to" does not match "tok", and two
// empty strings are equal.
TEST(ServeAuth, same_secret_is_plain_equality) {
  EXPECT_TRUE(same_secret("tok", "tok"));
  EXPECT_TRUE(same_secret("", ""));
  EXPECT_FALSE(same_secret("to", "tok"));
  // The explicit length of 4 keeps the zero byte in the view. Without it the literal would be read
  // up to that byte and compare equal to "tok".
  EXPECT_FALSE(same_secret(std::string_view("tok\0", 4), "tok"));
  EXPECT_FALSE(same_secret("TOK", "tok"));
  EXPECT_FALSE(same_secret("", "tok"));
}

// A request passes when no token is set, when its path is exactly /health, or when one of its
// Authorization headers yields the token. The name of that header matches in any case, while the
// "Bearer" prefix does not: "bearer tok" stays whole and so differs from "tok".
TEST(ServeAuth, which_requests_are_authorised) {
  const std::optional<std::string> token = "tok";
  const struct {
    const char* name;
    std::string_view path;
    // The list keeps repeated headers. The last row needs that: "nope" fails, and the second
    // header still authorises the request.
    HeaderList headers;
    // Empty means that no token is set, which lets a request without credentials through.
    std::optional<std::string> token;
    bool authorised;
  } cases[] = {
      {"no token set", "/stats", {}, std::nullopt, true},
      {"no header", "/stats", {}, token, false},
      {"health is open", "/health", {}, token, true},
      {"health path only exactly", "/health/", {}, token, false},
      {"bearer token", "/stats", {{"Authorization", "Bearer tok"}}, token, true},
      {"lower-case name", "/stats", {{"authorization", "Bearer tok"}}, token, true},
      {"upper-case name", "/stats", {{"AUTHORIZATION", "tok"}}, token, true},
      {"token alone", "/stats", {{"Authorization", "tok"}}, token, true},
      {"doubled prefix and blanks", "/stats", {{"Authorization", "Bearer Bearer  tok  "}}, token, true},
      {"lower-case bearer refused", "/stats", {{"Authorization", "bearer tok"}}, token, false},
      {"wrong token", "/stats", {{"Authorization", "Bearer tok2"}}, token, false},
      {"empty credential", "/stats", {{"Authorization", "Bearer "}}, token, false},
      {"other header carries it", "/stats", {{"X-Authorization", "tok"}}, token, false},
      {"a later header matches", "/stats", {{"Authorization", "nope"}, {"authorization", "Bearer tok"}}, token, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_authorised(c.path, c.headers, c.token), c.authorised) << c.name;
}

}  // namespace
}  // namespace orvex
