/*
 * Decides from the Host and Origin headers whether a request may go on. foreign_site tests the
 * Host values first, then the Origin values, and returns the reason for the first refusal. Both
 * tests reduce the header to a bare host and compare it with the loopback names and the configured
 * own hosts; an origin is matched against the allowed list before that.
 */
#include "serve/access.h"
#include "serve/serve.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "util/text.h"

namespace orvex {
namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The address is in network order; after ntohl the top byte is the first number of the dotted
// form, so all of 127.x.x.x matches.
bool is_loopback_ipv4(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

bool is_loopback_address(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  const std::string host(without_brackets(text));
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return is_loopback_ipv4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
  std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
  return is_loopback_ipv4(v4);
}

bool is_own_host(std::string_view host, const SiteAccess& access) {
  if (is_loopback_name(host)) return true;
  return std::any_of(access.own_hosts.begin(), access.own_hosts.end(), [&](const std::string& own) {
    // `host` arrives without brackets, so an own host written as "[::1]" has to lose them before
    // the two can match.
    return !own.empty() && same_ignoring_case(without_brackets(own), host);
  });
}

bool is_named_header(std::string_view name, std::string_view wanted) { return same_ignoring_case(name, wanted); }

}  // namespace

std::vector<std::string> parse_origin_list(std::string_view text) {
  std::vector<std::string> origins;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view entry = trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.ends_with('/')) entry.remove_suffix(1);
    if (!entry.empty()) origins.emplace_back(entry);
  }
  return origins;
}

bool is_loopback_name(std::string_view host) {
  host = without_brackets(host);
  if (host.ends_with('.')) host.remove_suffix(1);
  return same_ignoring_case(host, "localhost") || is_loopback_address(host);
}

std::string_view host_of_authority(std::string_view authority) {
  authority = trim_ascii(authority);
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(1, close - 1);
  }
  // "localhost:8080" gives "localhost". An IPv6 address without brackets, such as "::1", is cut at
  // its first colon to the empty text, which both callers refuse.
  return authority.substr(0, authority.find(':'));
}

bool is_origin_allowed(std::string_view origin, const SiteAccess& access) {
  origin = trim_ascii(origin);
  for (const std::string& allowed : access.allowed_origins) {
    if (allowed == "*" || same_ignoring_case(allowed, origin)) return true;
  }
  // "scheme://authority"; anything else ("null" from a file or a sandboxed
  // frame, which could be any site) is no page of this machine.
  const std::size_t separator = origin.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view authority = origin.substr(separator + 3);
  if (authority.find_first_of("/@") != std::string_view::npos) return false;
  const std::string_view host = host_of_authority(authority);
  return !host.empty() && is_own_host(host, access);
}

bool is_host_allowed(std::string_view host_header, const SiteAccess& access) {
  if (!access.check_host) return true;
  const std::string_view host = host_of_authority(host_header);
  return !host.empty() && is_own_host(host, access);
}

// Repeated headers are each tested, so one refused value is enough to refuse the request.
std::optional<std::string_view> foreign_site(const HeaderList& headers, const SiteAccess& access) {
  for (const auto& [name, value] : headers) {
    if (is_named_header(name, "Host") && !is_host_allowed(value, access)) return "host not allowed";
  }
  for (const auto& [name, value] : headers) {
    if (is_named_header(name, "Origin") && !is_origin_allowed(value, access)) return "origin not allowed";
  }
  return std::nullopt;
}

}  // namespace orvex
