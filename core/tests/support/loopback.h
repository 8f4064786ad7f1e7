// Loopback ports for the servers the tests start.
#pragma once

#include <cstdint>

namespace korvane::test {

// A port of 127.0.0.1 that nothing listens on right now.
uint16_t free_loopback_port();
// A TCP socket listening on a free port of 127.0.0.1, which goes to `port`;
// throws when none can be had.
int listen_loopback(uint16_t& port, int backlog = 4);
// A connected TCP socket to 127.0.0.1:port, or -1 when nothing accepts.
int connect_loopback(uint16_t port);
// Whether something accepts connections on 127.0.0.1:port.
bool loopback_accepts(uint16_t port);

}  // namespace korvane::test
