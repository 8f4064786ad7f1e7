/*
 * Converts a typed host between its bracketed and bare IPv6 forms. Text counts as IPv6 only when
 * Boost.Asio parses it as an IPv6 address; anything else comes back unchanged.
 */
#include "net/host_text.h"

#include <boost/asio/ip/address_v6.hpp>

namespace korvane::net {

namespace {

bool ipv6_address(const std::string& text) {
  boost::system::error_code not_address;
  boost::asio::ip::make_address_v6(text, not_address);
  return !not_address;
}

}  // namespace

std::string bare_host(std::string host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
  std::string inside = host.substr(1, host.size() - 2);
  if (!ipv6_address(inside)) return host;
  return inside;
}

// The brackets are stripped first, so "[::1]" and "::1" both give "[::1]", while "[host]" stays as
// typed.
std::string url_host(std::string host) {
  std::string bare = bare_host(host);
  if (!ipv6_address(bare)) return host;
  return "[" + bare + "]";
}

}  // namespace korvane::net
