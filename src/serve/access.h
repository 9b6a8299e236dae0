// Which web pages may use the server, and under which host names it may be
// reached: the guard against a foreign site driving the user's server (and
// backend) from the user's browser. Programs that send no Origin header are
// judged by the token alone. Private to the serve module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/auth.h"

namespace orvex {

struct SiteAccess {
  // The server listens on a loopback address, so every request must name
  // this machine in its Host header (a foreign name re-pointed at 127.0.0.1
  // would otherwise reach it).
  bool check_host = false;
  // The listening address as given and as bound; pages and Host headers
  // naming it are on this machine.
  std::vector<std::string> own_hosts;
  // Further origins allowed, exactly as a browser sends them
  // ("https://app.example.com"); "*" allows every origin.
  std::vector<std::string> allowed_origins;
};

// "localhost" (any letter case, with or without a final dot) or a loopback
// address: 127.0.0.0/8, ::1, or an IPv4 loopback address written as IPv6.
// IPv6 addresses may be in brackets.
bool is_loopback_name(std::string_view host);

// The host of a Host header or of an origin's authority: the port removed,
// the brackets of an IPv6 address kept off.
std::string_view host_of_authority(std::string_view authority);

// True when the page at `origin` may use the server: it is on this machine
// (localhost, a loopback address or an own host) or it is listed.
bool is_origin_allowed(std::string_view origin, const SiteAccess& access);

// True when a Host header value names this machine, or when there is no
// Host check.
bool is_host_allowed(std::string_view host_header, const SiteAccess& access);

// The reason to refuse a request before anything else is done with it
// ("host not allowed", "origin not allowed"); nothing when it may go on.
std::optional<std::string_view> foreign_site(const HeaderList& headers, const SiteAccess& access);

}  // namespace orvex
