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

std::vector<SocketOption> keepalive_socket_options() {
  const Keepalive k = keepalive();
  return {{SOL_SOCKET, SO_KEEPALIVE, 1},
          {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(k.idle.count())},
          {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(k.interval.count())},
          {IPPROTO_TCP, TCP_KEEPCNT, probe_count(k)},
          {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(k.bound.count()) * 1000}};
}

int enable_keepalive(int fd) {
  for (const SocketOption& option : keepalive_socket_options()) {
    if (::setsockopt(fd, option.level, option.name, &option.value, sizeof option.value) != 0) return errno;
  }
  return 0;
}

bool awaits_acknowledgement(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_unacked > 0 || info.tcpi_probes > 0;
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

std::string socket_error_text(const boost::system::error_code& ec) {
  if (ec == boost::system::errc::timed_out) return silent_server_text();
  return ec.message();
}

}  // namespace korvane::net
