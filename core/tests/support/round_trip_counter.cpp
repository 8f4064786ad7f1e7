/*
 * Relays any number of connections from one thread that polls every link, the listener and
 * stop_fd_ together. Each link records whether the client has spoken since the server last did.
 * The first server bytes after client bytes add one round trip under mutex_, and take() reads and
 * resets that count from another thread. Links whose two ends are both done are closed and
 * removed.
 */
#include "support/round_trip_counter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/loopback.h"

namespace korvane::test {

RoundTripCounter::RoundTripCounter(uint16_t target_port) : target_port_(target_port) {
  listener_ = listen_loopback(port_, 16);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

RoundTripCounter::~RoundTripCounter() {
  uint64_t one = 1;
  // The eventfd write wakes the poll in serve, which returns; the links are closed only after the
  // join.
  if (::write(stop_fd_, &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow.
  }
  thread_.join();
  for (const Link& link : links_) {
    ::close(link.client);
    ::close(link.server);
  }
  ::close(listener_);
  ::close(stop_fd_);
}

int RoundTripCounter::take() {
  std::lock_guard lock(mutex_);
  // Read and reset under one lock, so no increment can fall between them.
  int taken = round_trips_;
  round_trips_ = 0;
  return taken;
}

bool RoundTripCounter::carry(int from, int to, const std::function<void()>& on_bytes) {
  char chunk[65536];
  ssize_t n = ::read(from, chunk, sizeof chunk);
  // An interrupted read moved nothing, so the end stays open.
  if (n < 0 && errno == EINTR) return true;
  // End of stream or an error half-closes the other socket, so the far end sees EOF while the
  // other direction still flows.
  if (n <= 0) {
    ::shutdown(to, SHUT_WR);
    return false;
  }
  // Runs before sending, so the count is raised before the client can have the answer.
  on_bytes();
  for (ssize_t sent = 0; sent < n;) {
    ssize_t m = ::send(to, chunk + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return false;
    sent += m;
  }
  return true;
}

void RoundTripCounter::serve() {
  for (;;) {
    // Both ends of every link (an end that ended is left out), then the
    // listener and the stop signal.
    std::vector<pollfd> fds;
    for (const Link& link : links_) {
      // poll ignores an entry whose fd is -1, yet the entry keeps indexes 2*i and 2*i+1 lined up
      // with links_.
      fds.push_back({link.client_open ? link.client : -1, POLLIN, 0});
      fds.push_back({link.server_open ? link.server : -1, POLLIN, 0});
    }
    fds.push_back({listener_, POLLIN, 0});
    fds.push_back({stop_fd_, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // The stop signal is polled last; once it is readable, serve returns before moving anything.
    if (fds.back().revents) return;
    for (size_t i = 0; i < links_.size(); ++i) {
      Link& link = links_[i];
      if (fds[2 * i].revents)
        link.client_open = carry(link.client, link.server, [&] { link.client_spoke = true; });
      if (fds[2 * i + 1].revents) {
        link.server_open = carry(link.server, link.client, [&] {
          // Example: the client sends A and B, and the server answers in two chunks. The first
          // chunk counts one and clears client_spoke; the second counts nothing. A greeting sent
          // before the client speaks counts nothing either.
          if (!link.client_spoke) return;
          link.client_spoke = false;
          std::lock_guard lock(mutex_);
          ++round_trips_;
        });
      }
    }
    // Erasing only after the loop keeps each index i matched to its poll entries while they are
    // read.
    std::erase_if(links_, [](const Link& link) {
      if (link.client_open || link.server_open) return false;
      ::close(link.client);
      ::close(link.server);
      return true;
    });
    // The listener is second to last. A new link is appended after the erase and is polled from
    // the next pass.
    if (fds[fds.size() - 2].revents) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = connect_loopback(target_port_);
      // A client whose onward connection fails is closed at once.
      if (server < 0) {
        ::close(client);
        continue;
      }
      links_.push_back({.client = client, .server = server});
    }
  }
}

}  // namespace korvane::test
