/*
 * Relays one client connection to the target port, with one thread for each direction, and either
 * direction can be held. The constructor shrinks the listener's buffers before any accept. serve
 * accepts one client, connects it onward and runs the two carry loops. The destructor raises
 * stopping_, wakes paused loops, signals stop_fd_ and shuts both sockets down before it joins.
 */
#include "support/pausable_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback.h"

namespace korvane::test {

PausableRelay::PausableRelay(uint16_t target_port) : target_port_(target_port) {
  listener_ = listen_loopback(port_);
  // Accepted sockets take these over: a receive window of a few kilobytes,
  // and small segments, which keep the client's send buffer small too.
  int receive_buffer = 4096;
  ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  int segment = 536;
  ::setsockopt(listener_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  // Must exist before the thread starts, since readable polls it.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

PausableRelay::~PausableRelay() {
  {
    // Holding both mutexes means neither loop is inside a read or a write while stopping_ changes;
    // the notifies that follow wake loops waiting while paused.
    std::scoped_lock lock(forth_.mutex, back_.mutex);
    stopping_ = true;
  }
  forth_.resumed.notify_all();
  back_.resumed.notify_all();
  uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow.
  }
  // Ends a write into a side that no longer reads.
  for (int fd : {client_.load(), server_.load()}) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined before any descriptor closes, so no loop touches a closed or reused descriptor.
  thread_.join();
  for (int fd : {listener_, client_.load(), server_.load(), stop_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void PausableRelay::pause() {
  // Taking both mutexes waits out any chunk being moved, so no read starts after the return.
  std::scoped_lock lock(forth_.mutex, back_.mutex);
  forth_.paused = back_.paused = true;
}

void PausableRelay::hold_server() {
  std::lock_guard lock(back_.mutex);
  back_.paused = true;
}

void PausableRelay::resume() {
  {
    std::scoped_lock lock(forth_.mutex, back_.mutex);
    forth_.paused = back_.paused = false;
  }
  forth_.resumed.notify_all();
  back_.resumed.notify_all();
}

size_t PausableRelay::held_from_client() const {
  int queued = 0;
  int client = client_.load();
  // FIONREAD gives the bytes queued unread on the client socket; before a client is accepted, or
  // on error, this reports 0.
  if (client < 0 || ::ioctl(client, FIONREAD, &queued) != 0) return 0;
  return static_cast<size_t>(queued);
}

bool PausableRelay::readable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  // poll is retried whenever it fails, so only a ready descriptor or the stop signal ends the
  // wait.
  while (::poll(fds, 2, -1) < 0) {
  }
  // A readable stop_fd_ means stop: false is returned even if fd is readable too.
  return fds[1].revents == 0;
}

void PausableRelay::serve() {
  // Accepts exactly once; later clients stay in the listener's backlog unserved.
  if (!readable(listener_)) return;
  client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  server_ = connect_loopback(target_port_);
  // If the accept or the connect fails nothing is relayed; the destructor closes whichever
  // descriptor was opened.
  if (client_ < 0 || server_ < 0) return;
  forth_.from = back_.to = client_;
  forth_.to = back_.from = server_;
  // The reverse direction gets its own thread, so each direction can block on its own read.
  std::thread back([this] { carry(back_); });
  carry(forth_);
  back.join();
}

void PausableRelay::carry(Direction& d) {
  char chunk[16384];
  for (;;) {
    {
      std::unique_lock lock(d.mutex);
      // stopping_ lets the destructor free a loop that is paused.
      d.resumed.wait(lock, [&] { return !d.paused || stopping_; });
    }
    // Waits for bytes without the mutex, so pause() is not held up by an idle direction.
    if (!readable(d.from)) return;
    std::lock_guard lock(d.mutex);
    if (d.paused) continue;  // paused while this direction waited for bytes
    ssize_t n = ::read(d.from, chunk, sizeof chunk);
    // End of stream or an error half-closes the other socket, so its peer sees EOF, and ends this
    // direction.
    if (n <= 0) {
      ::shutdown(d.to, SHUT_WR);
      return;
    }
    for (ssize_t sent = 0; sent < n;) {
      ssize_t m = ::send(d.to, chunk + sent, n - sent, MSG_NOSIGNAL);
      if (m <= 0) return;
      sent += m;
    }
  }
}

}  // namespace korvane::test
