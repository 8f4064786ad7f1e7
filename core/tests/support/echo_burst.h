// Many connections at once through a forward to an echo server, driven
// from one thread: each sends its own bytes and reads them back, all of
// them in flight together, as a browser behind a proxy or a burst of
// clients would have them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::test {

struct EchoBurst {
  int connections = 0;
  size_t bytes = 0;  // sent and echoed on each connection
  // When not zero, each connection first asks a SOCKS5 proxy on the port
  // to CONNECT to 127.0.0.1:socks_target.
  uint16_t socks_target = 0;
  // The burst gives up once no byte has moved for this long.
  std::chrono::milliseconds give_up_after{120000};
};

struct EchoBurstResult {
  int intact = 0;  // connections whose echo came back whole and unchanged
  std::chrono::duration<double> took{};
  // The longest spell in which no connection moved a byte.
  std::chrono::duration<double> longest_idle{};
  std::string error;  // why the burst stopped short, when it did
};

// Opens burst.connections connections to 127.0.0.1:port at once and carries
// the echo on all of them until each is whole, one fails, or nothing moves
// for give_up_after.
EchoBurstResult run_echo_burst(uint16_t port, const EchoBurst& burst);

}  // namespace korvane::test
