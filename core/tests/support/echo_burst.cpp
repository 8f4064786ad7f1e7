/*
 * Drives many loopback TCP connections from one thread with poll. Each connection is opened
 * nonblocking and loaded with an optional SOCKS5 opening followed by its own byte pattern; it then
 * sends while reading replies back. Received bytes first count down the SOCKS replies, checking
 * the CONNECT outcome, and after that must match the pattern byte for byte, in order. One idle
 * clock serves all connections: any byte moved on any of them resets it, and the burst fails once
 * nothing moves for give_up_after. On every failure each still-open socket is closed and the
 * result carries the reason.
 */
#include "support/echo_burst.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace korvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// The byte at `offset` of connection `k`: every connection carries bytes of
// its own, so that one connection's data turning up on another shows.
uint8_t byte_of(int k, size_t offset) {
  // Mixes the offset with the connection index so that connections differ at the same offset; the
  // cast keeps only bits 13 to 20 of the mixed value.
  return static_cast<uint8_t>((offset * 2654435761u + static_cast<size_t>(k) * 40503u) >> 13);
}

// The SOCKS5 greeting (no authentication) and CONNECT to 127.0.0.1:target,
// sent at once; and the length of the two replies to them.
std::vector<uint8_t> socks_opening(uint16_t target) {
  // The greeting is version 5, one method, method 0. The CONNECT is version 5, command 1, reserved
  // 0, address type 1 (IPv4), four address bytes, then the port with the high byte first.
  return {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target & 0xff)};
}
// The greeting reply is 2 bytes (version, method). A CONNECT reply carrying an IPv4 address is 10
// bytes: 4 header bytes, 4 address bytes and 2 port bytes.
constexpr size_t kSocksReplies = 2 + 10;

struct Conn {
  int fd = -1;
  bool connected = false;
  std::vector<uint8_t> out;  // what is left to send
  size_t sent = 0;
  size_t reply_left = 0;  // SOCKS reply bytes still to come before the echo
  size_t echoed = 0;
  bool done = false;
};

int open_nonblocking(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A nonblocking connect usually returns EINPROGRESS. Its outcome is read later through SO_ERROR,
  // once poll reports the socket.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

EchoBurstResult run_echo_burst(uint16_t port, const EchoBurst& burst) {
  EchoBurstResult result;
  std::vector<Conn> conns(static_cast<size_t>(burst.connections));
  const auto start = Clock::now();
  auto last_progress = start;
  // Closes every socket still open and sets took, so that each early return leaves no descriptor
  // behind.
  auto fail = [&](std::string why) {
    result.error = std::move(why);
    for (auto& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
    }
    result.took = Clock::now() - start;
    return result;
  };
  for (int k = 0; k < burst.connections; ++k) {
    Conn& c = conns[static_cast<size_t>(k)];
    c.fd = open_nonblocking(port);
    if (c.fd < 0) return fail("connection " + std::to_string(k) + " could not be opened: " + std::strerror(errno));
    if (burst.socks_target != 0) {
      c.out = socks_opening(burst.socks_target);
      c.reply_left = kSocksReplies;
    }
    // The pattern follows the SOCKS opening in the same buffer, so the proxy reads the CONNECT
    // before any echo data.
    for (size_t i = 0; i < burst.bytes; ++i) c.out.push_back(byte_of(k, i));
  }

  std::vector<pollfd> polled;
  std::vector<Conn*> owners;
  uint8_t buf[65536];
  // The poll set is rebuilt each round from the connections not yet done; owners maps each pollfd
  // back to its Conn.
  for (int left = burst.connections; left > 0;) {
    polled.clear();
    owners.clear();
    for (auto& c : conns) {
      if (c.done) continue;
      short want = POLLIN;
      // POLLOUT is asked for until the connection is made, so that the connect completing wakes
      // the loop; after that it is asked for only while bytes remain to send.
      if (!c.connected || c.sent < c.out.size()) want |= POLLOUT;
      polled.push_back({c.fd, want, 0});
      owners.push_back(&c);
    }
    const auto idle_for = Clock::now() - last_progress;
    // The wait is what is left of give_up_after since the last progress. For example, with 120000
    // ms and 30 s already idle, poll waits at most 90 s.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(burst.give_up_after - idle_for);
    if (wait.count() <= 0) return fail(std::to_string(left) + " connections moved nothing for too long");
    // On EINTR every revents stays zero, so the round does nothing and the next round recomputes
    // the wait.
    if (::poll(polled.data(), polled.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      return fail(std::string("poll failed: ") + std::strerror(errno));
    }
    bool moved = false;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      Conn& c = *owners[i];
      const int k = static_cast<int>(&c - conns.data());
      if (!c.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return fail("connection " + std::to_string(k) + " failed: " + std::strerror(error));
        c.connected = true;
      }
      if ((polled[i].revents & POLLOUT) && c.sent < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
          c.sent += static_cast<size_t>(n);
          moved = true;
        }
      }
      if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        return fail("connection " + std::to_string(k) + (n == 0 ? " ended" : std::string(" failed: ") + std::strerror(errno)) +
                    " after " + std::to_string(c.sent) + " bytes sent and " + std::to_string(c.echoed) + " echoed");
      }
      moved = true;
      size_t at = 0;
      // Replies can arrive split across reads, and reply_left carries the count between reads. It
      // runs from 12 down to 1; at 9 the byte is the fourth of the stream, which is the second
      // byte of the CONNECT reply.
      for (; at < static_cast<size_t>(n) && c.reply_left > 0; ++at, --c.reply_left) {
        // The second byte of the CONNECT reply is its outcome.
        if (c.reply_left == kSocksReplies - 3 && buf[at] != 0) {
          return fail("the proxy refused connection " + std::to_string(k));
        }
      }
      for (; at < static_cast<size_t>(n); ++at, ++c.echoed) {
        // Any byte past burst.bytes also counts as wrong, so an echo that comes back too long
        // fails.
        if (c.echoed >= burst.bytes || buf[at] != byte_of(k, c.echoed)) {
          return fail("connection " + std::to_string(k) + " got a wrong byte at " + std::to_string(c.echoed));
        }
      }
      // The socket is closed as soon as its echo is whole, so finished connections drop out of
      // later poll rounds.
      if (c.echoed == burst.bytes) {
        c.done = true;
        ::close(c.fd);
        c.fd = -1;
        ++result.intact;
        --left;
      }
    }
    if (moved) {
      const auto now = Clock::now();
      // Idle spells are measured only when progress happens; the final stretch before a give-up is
      // not recorded here.
      result.longest_idle = std::max<std::chrono::duration<double>>(result.longest_idle, now - last_progress);
      last_progress = now;
    }
  }
  result.took = Clock::now() - start;
  return result;
}

}  // namespace korvane::test
