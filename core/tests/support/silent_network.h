// A network that goes silent, for tests of a server that nobody answers for:
// nothing is acknowledged, refused or reset, as when a cable is pulled out
// or a firewall on the way starts dropping everything.
//
// The test program first moves into a network namespace of its own, where
// it and the servers it starts meet on a loopback of their own; there a
// firewall rule (nftables) drops every packet that arrives to or from one
// port while the silence is on. The rules go with the namespace when the
// program ends, however it ends. As root that is a network namespace alone;
// for another user, a user namespace of their own holds it (their ids
// unchanged), which the kernel lets any user make where unprivileged user
// namespaces are allowed, as on Debian 12.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::test {

// Moves the program into a network namespace of its own with its loopback
// up. Called before the program starts a thread or a server (e.g. from a
// static initialiser of the test's file), since it moves the calling thread
// alone; aborts naming the cause when it cannot.
void enter_private_network();

// The silence of the connections to and from `port` of the loopback.
class Silence {
 public:
  explicit Silence(uint16_t port);
  ~Silence();
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

  // Every packet to or from the port is dropped from now on, on live
  // connections and on new ones.
  void on();
  // Packets flow again; live connections take up where they were.
  void off();

 private:
  std::string table_;
  std::string port_text_;
  bool on_ = false;
};

// For its lifetime, connections opened get keepalive settings short enough
// that a silent network is found within seconds (dropped after 3 s); the
// usual ones after.
class ShortKeepalive {
 public:
  ShortKeepalive();
  ~ShortKeepalive();
  ShortKeepalive(const ShortKeepalive&) = delete;
  ShortKeepalive& operator=(const ShortKeepalive&) = delete;
};

}  // namespace korvane::test
