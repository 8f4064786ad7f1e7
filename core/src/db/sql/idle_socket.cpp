#include "db/sql/idle_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace korvane::db {

IdleSocket look_at_idle_socket(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return IdleSocket::gone;
  if (ready == 0) return IdleSocket::quiet;
  // POLLRDHUP is reported once the end of stream arrived, however much is
  // still unread before it.
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return IdleSocket::gone;
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return IdleSocket::bytes_waiting;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IdleSocket::quiet;
  return IdleSocket::gone;
}

}  // namespace korvane::db
