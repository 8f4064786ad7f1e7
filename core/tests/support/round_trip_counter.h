// A TCP relay on 127.0.0.1 in front of a test server that counts round
// trips: the client sends, and the server answers. A client that sends
// several requests before it waits for the answers (a pipeline) costs one;
// what the server sends unasked (its greeting) and what the client sends
// without waiting for an answer (its goodbye) cost none. It carries any
// number of connections at once, each counted alike.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::test {

class RoundTripCounter {
 public:
  // Listens on a free port and connects each accepted client to
  // 127.0.0.1:target_port.
  explicit RoundTripCounter(uint16_t target_port);
  ~RoundTripCounter();
  RoundTripCounter(const RoundTripCounter&) = delete;
  RoundTripCounter& operator=(const RoundTripCounter&) = delete;

  uint16_t port() const { return port_; }
  // The round trips since the last call (or the start), and from now on
  // counting afresh. A round trip counts once the relay has the server's
  // answer, before it passes it on: a call made after a client got an
  // answer sees that round trip.
  int take();

 private:
  struct Link {
    int client = -1;
    int server = -1;
    bool client_spoke = false;  // since the server last did
    bool client_open = true;  // still sending
    bool server_open = true;
  };

  void serve();
  // Moves what `from` has to `to`, calling `on_bytes` before it passes
  // them on; false once either end is done.
  static bool carry(int from, int to, const std::function<void()>& on_bytes);

  const uint16_t target_port_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int stop_fd_ = -1;  // readable once the relay stops
  std::vector<Link> links_;  // the relay's thread alone
  std::mutex mutex_;
  int round_trips_ = 0;  // under mutex_
  std::thread thread_;
};

}  // namespace korvane::test
