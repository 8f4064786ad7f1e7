// The host a user typed, in the forms the resolver, the drivers and URLs
// take. People write an IPv6 address in brackets, as it stands beside a
// port ("[::1]:22"); the system resolver, libpq, libmariadb and an SSH
// server's forwarding know only the bare address, and a URL only the
// bracketed one.
#pragma once

#include <string>

namespace korvane::net {

// A whole bracketed IPv6 address ("[::1]", "[fe80::1%eth0]") without its
// brackets; any other text (a name, a bare address, "[host]", "[::1",
// "[127.0.0.1]") as it stands, to succeed or fail as it always did.
std::string bare_host(std::string host);

// The host as a URL's authority takes it: an IPv6 address in brackets,
// whether it was typed with them or not; any other text as it stands.
std::string url_host(std::string host);

}  // namespace korvane::net
