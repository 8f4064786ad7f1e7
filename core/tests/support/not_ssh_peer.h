// A TCP peer on 127.0.0.1 that is no SSH server, for what a connect reports
// of one: it resets every connection, or closes it, a moment after taking
// it, or answers the first line it is sent as an HTTP server answers a
// request it cannot read (and says nothing before), or greets as an SSH
// server and then reads all it is sent and never answers, as a server stuck
// before key exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace korvane::test {

class NotSshPeer {
 public:
  enum class Kind { Resets, Closes, Http, Stalls };

  explicit NotSshPeer(Kind kind);
  ~NotSshPeer();
  NotSshPeer(const NotSshPeer&) = delete;
  NotSshPeer& operator=(const NotSshPeer&) = delete;

  uint16_t port() const { return port_; }

 private:
  void serve();

  Kind kind_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvane::test
