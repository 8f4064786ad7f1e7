// Loopback ports for the servers the tests start.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::test {

// The loopback address the servers listen on unless a test asks for the
// IPv6 one, "::1".
inline constexpr const char* kLoopback = "127.0.0.1";

// A port of `address` (127.0.0.1 or ::1) that nothing listens on right now.
uint16_t free_loopback_port(const std::string& address = kLoopback);
// A TCP socket listening on a free port of 127.0.0.1, which goes to `port`;
// throws when none can be had.
int listen_loopback(uint16_t& port, int backlog = 4);
// A connected TCP socket to address:port, or -1 when nothing accepts.
int connect_loopback(uint16_t port, const std::string& address = kLoopback);
// Whether something accepts connections on address:port.
bool loopback_accepts(uint16_t port, const std::string& address = kLoopback);

// The port of a listen address as the library reports a forward's
// ("127.0.0.1:40123").
inline uint16_t port_of(const std::string& listen_address) {
  return static_cast<uint16_t>(std::stoi(listen_address.substr(listen_address.rfind(':') + 1)));
}

}  // namespace korvane::test
