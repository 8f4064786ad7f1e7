// Bulk data through a forward, for the benchmarks that carry it: a loopback
// server and the client of its small protocol. The first 8 bytes a client
// sends say how many bytes the server sends back, or, as a negative count,
// how many the client will send, which the server reads before answering
// one byte.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace korvane::bench {

// A TCP server on a free port of 127.0.0.1, one thread per connection,
// serving each with `serve` (the connection is closed after it). Its listen
// queue is the system's longest, so that a burst of connections measures the
// forward in front of it, not this server.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  uint16_t port_ = 0;
  int fd_;
  std::thread acceptor_;
};

// The server's side of one connection.
void serve_bulk(int fd);

// Carries `bytes` through 127.0.0.1:port to a bulk server, towards the
// client or away from it; false when the connection broke off.
bool carry_bulk(uint16_t port, int64_t bytes, bool towards_client);
// The same over a connection already made (through a SOCKS5 proxy), which
// it closes.
bool carry_bulk_over(int fd, int64_t bytes, bool towards_client);

}  // namespace korvane::bench
