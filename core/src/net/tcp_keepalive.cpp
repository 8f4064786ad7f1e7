#include "net/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

namespace korvane::net {

namespace {

// Whole seconds fit in an int each; read and written without a lock, since
// tests change them only between connections.
std::atomic<int> idle_s{Keepalive{}.idle.count()};
std::atomic<int> interval_s{Keepalive{}.interval.count()};
std::atomic<int> bound_s{Keepalive{}.bound.count()};

// The probes that fit in the bound after the first one: with a user timeout
// set, the kernel drops the connection on the bound, whatever the count,
// but the count is what a reader of the socket's options expects to see.
int probe_count(const Keepalive& k) {
  auto after_idle = k.bound - k.idle;
  int count = after_idle.count() > 0 ? static_cast<int>(after_idle / k.interval) : 1;
  return count < 1 ? 1 : count;
}

}  // namespace

Keepalive keepalive() {
  return Keepalive{.idle = std::chrono::seconds(idle_s.load()),
                   .interval = std::chrono::seconds(interval_s.load()),
                   .bound = std::chrono::seconds(bound_s.load())};
}

void set_keepalive(Keepalive settings) {
  idle_s = static_cast<int>(settings.idle.count());
  interval_s = static_cast<int>(settings.interval.count());
  bound_s = static_cast<int>(settings.bound.count());
}

int enable_keepalive(int fd) {
  const Keepalive k = keepalive();
  const int on = 1;
  const int idle = static_cast<int>(k.idle.count());
  const int interval = static_cast<int>(k.interval.count());
  const int count = probe_count(k);
  const unsigned user_timeout_ms = static_cast<unsigned>(k.bound.count()) * 1000u;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms) != 0)
    return errno;
  return 0;
}

std::vector<std::pair<std::string, std::string>> libpq_keepalive_options() {
  const Keepalive k = keepalive();
  return {{"keepalives", "1"},
          {"keepalives_idle", std::to_string(k.idle.count())},
          {"keepalives_interval", std::to_string(k.interval.count())},
          {"keepalives_count", std::to_string(probe_count(k))},
          {"tcp_user_timeout", std::to_string(k.bound.count() * 1000)}};
}

std::string silent_server_text() {
  return fmt::format(
      "the server stopped answering: nothing came back for {} seconds, so the network to it or the server is "
      "down",
      keepalive().bound.count());
}

}  // namespace korvane::net
