/*
 * Runs the peer's accept loop on a thread of its own. The constructor binds the listener before it
 * starts the thread. The destructor sets stop_ and joins before it closes the listener, so serve
 * never polls a closed descriptor. The 100 ms poll timeout means stop_ is seen within about that
 * long even when nothing arrives.
 */
#include "support/not_ssh_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.h"

namespace korvane::test {

NotSshPeer::NotSshPeer(Kind kind) : kind_(kind) {
  listener_ = listen_loopback(port_, 16);
  thread_ = std::thread([this] { serve(); });
}

NotSshPeer::~NotSshPeer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void NotSshPeer::serve() {
  struct Open {
    int fd;
    std::string got;
  };
  // Only Http and Stalls peers keep entries here; Resets and Closes deal with each connection as
  // soon as it is accepted.
  std::vector<Open> open;  // connections waiting for their first line, or stalled
  while (!stop_) {
    // The listener always sits at index 0, so connection i is polled at index i + 1.
    std::vector<pollfd> polled{{listener_, POLLIN, 0}};
    for (const auto& o : open) polled.push_back({o.fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    // Walks backwards so that erasing open[i] shifts no entry that has not been visited yet.
    for (size_t i = open.size(); i-- > 0;) {
      if (!polled[i + 1].revents) continue;
      char buf[256];
      ssize_t n = ::recv(open[i].fd, buf, sizeof buf, 0);
      // A stalling peer throws away what it reads and keeps the connection open; only end of
      // stream or an error, n <= 0, reaches the close below.
      if (n > 0 && kind_ == Kind::Stalls) continue;
      if (n > 0) open[i].got.append(buf, static_cast<size_t>(n));
      // Http collects bytes across reads until a newline arrives, then answers once and closes; n
      // <= 0 closes without an answer.
      if (n > 0 && open[i].got.find('\n') == std::string::npos) continue;
      constexpr std::string_view kAnswer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      if (n > 0) (void)::send(open[i].fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::close(open[i].fd);
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!(polled[0].revents & POLLIN)) continue;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    if (kind_ == Kind::Stalls) {
      constexpr std::string_view kGreeting = "SSH-2.0-OpenSSH_9.2p1\r\n";
      (void)::send(fd, kGreeting.data(), kGreeting.size(), MSG_NOSIGNAL);
      open.push_back({fd, {}});
      continue;
    }
    if (kind_ == Kind::Http) {
      // Says nothing until it has a line, as an HTTP server waits for its request.
      open.push_back({fd, {}});
      continue;
    }
    // A moment after the connect, as a server that takes it and then
    // thinks better of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (kind_ == Kind::Resets) {
      // Linger on with a zero timeout makes close send a reset instead of an orderly FIN; Closes
      // skips this and ends normally.
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
  }
  // Connections still held when the peer stops are closed here.
  for (const auto& o : open) ::close(o.fd);
}

}  // namespace korvane::test
