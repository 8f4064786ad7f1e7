// A TCP relay on 127.0.0.1 in front of a test server, for tests of a peer
// that stops answering: once paused it moves no bytes either way until it
// is resumed (or holds only what the server sends), and its small buffers make the client's writes back up after
// tens of kilobytes rather than megabytes. It carries one connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace korvane::test {

class PausableRelay {
 public:
  // Listens on a free port and connects each accepted client to
  // 127.0.0.1:target_port.
  explicit PausableRelay(uint16_t target_port);
  ~PausableRelay();
  PausableRelay(const PausableRelay&) = delete;
  PausableRelay& operator=(const PausableRelay&) = delete;

  uint16_t port() const { return port_; }
  // Once it returns, nothing more is read from either side.
  void pause();
  // Once it returns, nothing more of the server's reaches the client, while
  // the client's bytes still reach the server: a server slow to answer.
  void hold_server();
  // Both directions move again.
  void resume();
  // Bytes the client sent that wait, unread, at the relay.
  size_t held_from_client() const;

 private:
  // One direction: reads `from`, writes `to`; `mutex` is held across a
  // read and its write, so pause() waits for a chunk in flight.
  struct Direction {
    int from = -1;
    int to = -1;
    bool paused = false;  // under `mutex`
    std::mutex mutex;
    std::condition_variable resumed;
  };

  void serve();
  void carry(Direction& d);
  bool readable(int fd) const;  // false once the relay stops

  const uint16_t target_port_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<int> client_{-1};
  std::atomic<int> server_{-1};
  int stop_fd_ = -1;  // readable once the relay stops
  bool stopping_ = false;  // written with both directions' mutexes held
  Direction forth_;  // client to server
  Direction back_;   // server to client
  std::thread thread_;
};

}  // namespace korvane::test
