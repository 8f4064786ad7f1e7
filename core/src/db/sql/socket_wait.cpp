/*
 * Polls a socket beside a stop descriptor until the socket is ready, the stop is raised or the
 * deadline passes, waking at least once a minute to check both again.
 */
#include "db/sql/socket_wait.h"

#include <cerrno>

namespace korvane::db {

Waited wait_for_socket(int fd, short events, const StopSignal* stop, std::chrono::steady_clock::time_point deadline) {
  pollfd waits[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
  while (true) {
    if (stop && stop->requested()) return {SocketWait::stopped};
    // Rounded up: 0.4 ms left waits 1 ms, rather than polling with 0 and spinning.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {SocketWait::timed_out};
    int ready = ::poll(waits, 2, static_cast<int>(std::min<decltype(left)>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return {SocketWait::ready, POLLERR};
    if (waits[1].revents != 0) return {SocketWait::stopped};
    if (ready > 0 && waits[0].revents != 0) return {SocketWait::ready, waits[0].revents};
  }
}

}  // namespace korvane::db
