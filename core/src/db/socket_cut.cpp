/*
 * Keeps a copy of a driver's socket so that another thread can end its work: cut marks it cut,
 * sets a zero linger and shuts both directions.
 */
#include "db/socket_cut.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "util/files.h"

namespace korvane::db {

Result<void> SocketCut::keep(int driver_socket) {
  // The copy has close-on-exec set, and the driver keeps its own descriptor.
  socket_.reset(::fcntl(driver_socket, F_DUPFD_CLOEXEC, 0));
  if (!socket_) return Err{files::error_text(errno)};
  return {};
}

void SocketCut::cut() {
  cut_ = true;
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(socket_.get(), SHUT_RDWR);
}

}  // namespace korvane::db
