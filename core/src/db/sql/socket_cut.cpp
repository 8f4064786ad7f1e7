#include "db/sql/socket_cut.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "net/tcp_keepalive.h"
#include "util/files.h"

namespace korvane::db {

Result<void> SocketCut::keep(int driver_socket) {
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

bool SocketCut::server_answering() const {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_state == TCP_ESTABLISHED && info.tcpi_retransmits == 0 && info.tcpi_probes == 0;
}

std::string SocketCut::failure_text(std::string driver_error) const {
  if (cut_) return driver_error;
  // Once the kernel gave up on the connection it is closed, whatever the
  // driver did with its own descriptor, and the error it had (ETIMEDOUT) has
  // gone to the driver's read; what stays is how long ago the server last
  // acknowledged anything. A server that reset or closed the connection had
  // answered keepalive's probes until then, far more recently than that.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return driver_error;
  const auto bound_ms = static_cast<uint32_t>(net::keepalive().bound.count() * 1000);
  // Timers tick in jiffies: a tenth of slack.
  if (info.tcpi_state == TCP_CLOSE && info.tcpi_last_ack_recv >= bound_ms - bound_ms / 10)
    return net::silent_server_text();
  return driver_error;
}

}  // namespace korvane::db
