// Which pages and host names may reach the server.
#include <gtest/gtest.h>

#include "serve/access.h"
#include "serve/serve.h"

namespace orvex {
namespace {

// An entry that is blank after trimming is dropped, so " , ," gives an empty list, not two empty
// origins. The last row also loses the slash after a.example: an Origin header carries no path, so
// an entry kept with its slash would not equal what a browser sends.
TEST(ServeAccess, origin_list_is_split_on_commas_and_trimmed) {
  const struct {
    const char* text;
    std::vector<std::string> origins;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"*", {"*"}},
      {"https://a.example", {"https://a.example"}},
      {" https://a.example/ , http://b.example:8080,,", {"https://a.example", "http://b.example:8080"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_origin_list(c.text), c.origins) << '"' << c.text << '"';
}

TEST(ServeAccess, loopback_names) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},      {"LocalHost", true},       {"localhost.", true},        {"127.0.0.1", true},
      {"127.255.0.9", true},    {"::1", true},             {"[::1]", true},             {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},       {"128.0.0.1", false},      {"10.0.0.1", false},         {"::", false},
      {"::ffff:10.0.0.1", false}, {"localhost.evil", false}, {"evil.localhost.com", false}, {"", false},
      {"127.1", false},  // not the form a browser sends
      // An IPv6 address whose last bytes read as 127.x is no IPv4 loopback address.
      {"2001:db8::7f00:1", false}, {"[2001:db8::7f00:1]", false}, {"::7f00:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_name(c.host), c.loopback) << c.host;
}

// The colons inside an IPv6 address must not be taken for the port separator, so "[::1]:9000"
// gives "::1" without brackets. An authority with only a port gives the empty host, which a
// loopback listener refuses.
TEST(ServeAccess, host_of_an_authority_drops_the_port) {
  const struct {
    const char* authority;
    const char* host;
  } cases[] = {
      {"localhost:9000", "localhost"}, {"127.0.0.1", "127.0.0.1"}, {"[::1]:9000", "::1"},
      {"[::1]", "::1"},                {" example.com:80 ", "example.com"}, {":9000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of_authority(c.authority), c.host) << c.authority;
}

TEST(ServeAccess, which_origins_may_use_the_server) {
  const SiteAccess plain{false, {"127.0.0.1", "127.0.0.1"}, {}};
  const SiteAccess on_lan{false, {"192.168.1.5", "192.168.1.5"}, {"https://app.example.com"}};
  // The star admits even "null", which browsers send for pages with an opaque origin.
  const SiteAccess any{false, {"127.0.0.1"}, {"*"}};
  const struct {
    const char* origin;
    // A reference, so the configurations above must outlive the table.
    const SiteAccess& access;
    bool allowed;
  } cases[] = {
      {"http://localhost:5173", plain, true},
      {"https://LOCALHOST", plain, true},
      {"http://127.0.0.1:9000", plain, true},
      {"http://127.0.0.53", plain, true},
      {"http://[::1]:3000", plain, true},
      {"http://[2001:db8::7f00:1]:3000", plain, false},
      {"https://evil.example", plain, false},
      {"http://localhost.evil.example", plain, false},
      {"http://evil.example/localhost", plain, false},
      {"http://localhost@evil.example", plain, false},
      {"null", plain, false},
      {"", plain, false},
      {"localhost", plain, false},
      {"http://192.168.1.5:8080", plain, false},
      {"http://192.168.1.5:8080", on_lan, true},  // the address the server listens on
      {"https://app.example.com", on_lan, true},
      {"HTTPS://APP.EXAMPLE.COM", on_lan, true},
      {"https://app.example.com:444", on_lan, false},
      {"http://app.example.com", on_lan, false},
      {"https://evil.example", any, true},
      {"null", any, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_origin_allowed(c.origin, c.access), c.allowed) << '"' << c.origin << '"';
}

TEST(ServeAccess, host_names_are_checked_only_on_a_loopback_listener) {
  // The star applies to origins only: evil.example is still refused as a Host here.
  const SiteAccess loopback{true, {"127.0.0.1", "127.0.0.1"}, {"*"}};
  const SiteAccess named{true, {"localhost", "::1"}, {}};
  // With the flag false the Host is not compared with the listener's names, so evil.example
  // passes.
  const SiteAccess exposed{false, {"0.0.0.0", "0.0.0.0"}, {}};
  const struct {
    const char* host;
    const SiteAccess& access;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:9000", loopback, true},     {"localhost:9000", loopback, true},
      {"LOCALHOST", loopback, true},          {"[::1]:9000", loopback, true},
      {"evil.example:9000", loopback, false}, {"evil.example", loopback, false},
      {"[2001:db8::7f00:1]:9000", loopback, false},
      {"", loopback, false},                  {":9000", loopback, false},
      {"[::1]:9000", named, true},            {"evil.example", exposed, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_host_allowed(c.host, c.access), c.allowed) << '"' << c.host << '"';
}

// The host is judged first whatever the order of the headers, and header names match in any case.
// A local first Origin does not cover for a foreign second one.
TEST(ServeAccess, a_foreign_host_is_named_before_a_foreign_origin) {
  const SiteAccess loopback{true, {"127.0.0.1"}, {}};
  const struct {
    const char* name;
    HeaderList headers;
    // No value means that the request may proceed.
    std::optional<std::string_view> refusal;
  } cases[] = {
      {"neither header", {}, std::nullopt},
      {"local host and page", {{"Host", "localhost:9000"}, {"Origin", "http://localhost:3000"}}, std::nullopt},
      {"foreign page", {{"host", "127.0.0.1"}, {"origin", "https://evil.example"}}, "origin not allowed"},
      {"foreign host", {{"HOST", "evil.example"}, {"Origin", "http://localhost"}}, "host not allowed"},
      {"both foreign", {{"Origin", "https://evil.example"}, {"Host", "evil.example"}}, "host not allowed"},
      {"a second Origin header", {{"Origin", "http://localhost"}, {"Origin", "https://evil.example"}},
       "origin not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(foreign_site(c.headers, loopback), c.refusal) << c.name;
}

}  // namespace
}  // namespace orvex
