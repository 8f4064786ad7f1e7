/*
 * Opens, finds and probes TCP ports on a loopback address for the test servers. SocketAddress
 * turns a textual address and a port into a sockaddr, choosing IPv4 or IPv6 by whether the text
 * holds a colon. Each helper binds or connects through it, and reads back the port the kernel
 * picked when asked for port 0.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace korvane::test {

namespace {

// address:port as a socket address, IPv4 or IPv6 by the address's form.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  SocketAddress(const std::string& address, uint16_t port) {
    if (address.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      length = sizeof *a;
      if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) == 1) return;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      length = sizeof *a;
      if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) == 1) return;
    }
    throw std::invalid_argument("not an IP address: " + address);
  }
  int family() const { return storage.ss_family; }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  // Reads the port from whichever structure the family selects, in host order, so after
  // getsockname it gives the port the kernel chose.
  uint16_t port() const {
    return ntohs(family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&storage)->sin_port
                                     : reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
};

}  // namespace

uint16_t free_loopback_port(const std::string& address) {
  // Port 0 asks bind for any free port, and getsockname writes the chosen one back into addr: 0
  // becomes, say, 40123, which port() returns after the socket is closed.
  SocketAddress addr(address, 0);
  int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, addr.get(), addr.length) != 0 || ::getsockname(fd, addr.get(), &addr.length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return addr.port();
}

// Binds, listens and reads back the port, in that order. The socket is returned still listening,
// for the caller to close, and `port` is written only when all three succeed.
int listen_loopback(uint16_t& port, int backlog) {
  SocketAddress addr(kLoopback, 0);
  int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, addr.get(), addr.length) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, addr.get(), &addr.length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port = addr.port();
  return fd;
}

int connect_loopback(uint16_t port, const std::string& address) {
  SocketAddress addr(address, port);
  int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A refused connect closes the socket and returns -1 rather than throwing, so callers can probe
  // with it.
  if (::connect(fd, addr.get(), addr.length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool loopback_accepts(uint16_t port, const std::string& address) {
  // A connection that succeeds is closed at once; only whether it succeeded matters.
  int fd = connect_loopback(port, address);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

}  // namespace korvane::test
