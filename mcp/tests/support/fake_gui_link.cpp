/*
 * Runs a loopback TCP server for tests. The constructor binds a port the kernel picks and starts
 * an acceptor thread, which gives each accepted connection its own serving thread and a Served
 * entry in served_. Each serving thread splits its stream into LF-ended JSON lines and records
 * each one under mutex_. It answers the first line with a token check and later lines itself or
 * through the test's handler, then writes the reply lines. mutex_ guards handler_, refuse_pings_,
 * received_ and served_, and the destructor stops accepting before it ends the open connections.
 */
#include "support/fake_gui_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane::mcp::test {

namespace {

// Sends until the whole text is out; MSG_NOSIGNAL makes a closed peer an error return instead of
// SIGPIPE, and any failure drops the rest silently.
void write_all(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

FakeGuiLink::FakeGuiLink(std::string token) : token_(std::move(token)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel for a free one, which getsockname then reads back into
  // address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake GUI link could not listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, once the listener and the stop pipe both exist.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeGuiLink::~FakeGuiLink() {
  ::close(stop_pipe_[1]);
  // Closing the pipe's write end makes its read end readable, which ends accept_loop; it is joined
  // first so no connection is added to served_ while the rest are ended.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& served : served_) {
      // shutdown makes a blocked recv return 0 so the serving thread leaves its loop; entries
      // already ended have closed their fd.
      if (!served.ended) ::shutdown(served.fd, SHUT_RDWR);
    }
  }
  for (auto& served : served_) served.thread.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
}

void FakeGuiLink::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeGuiLink::refuse_pings(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_pings_ = refuse;
}

void FakeGuiLink::describe_in(const TempHome& home, const std::string& token) const {
  // An empty token writes the link's own; any other makes every greeting answer ok false.
  Json info = {{"port", port_}, {"token", token.empty() ? token_ : token}};
  home.write_file(".korvane/gui_control.json", info.dump());
}

std::vector<FakeGuiLink::Received> FakeGuiLink::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<FakeGuiLink::Received> FakeGuiLink::requests(const std::string& method) const {
  std::vector<Received> matching;
  // received() copies the list under the lock, so the filtering runs unlocked.
  for (auto& r : received()) {
    if (r.message.value("method", "") == method) matching.push_back(r);
  }
  return matching;
}

std::string FakeGuiLink::ok(const Json& request, const Json& result) {
  return Json{{"id", request["id"]}, {"ok", true}, {"result", result}}.dump();
}

std::string FakeGuiLink::failure(const Json& request, const Json& error) {
  return Json{{"id", request["id"]}, {"ok", false}, {"error", error}}.dump();
}

void FakeGuiLink::accept_loop() {
  int connection = 0;
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop pipe wins over a waiting connection, so destruction never waits for one more
    // accept.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    if (fd < 0) {
      // Out of descriptors, the listener would stay readable and this loop
      // spin while every connection waited in the backlog unanswered.
      ADD_FAILURE() << "the fake GUI link stops accepting connections: " << std::strerror(errno);
      return;
    }
    std::lock_guard lock(mutex_);
    reap_ended();
    // served_ is a std::list, so the reference given to the thread stays valid when reap_ended
    // erases other entries; connection numbers count from 1 in order of acceptance.
    Served& served = served_.emplace_back(Served{fd, {}});
    served.thread = std::thread([this, &served, number = ++connection] { serve(served, number); });
  }
}

void FakeGuiLink::reap_ended() {
  for (auto it = served_.begin(); it != served_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    it->thread.join();
    it = served_.erase(it);
  }
}

void FakeGuiLink::serve(Served& served, int connection) {
  const int fd = served.fd;
  std::string pending;
  bool greeted = false;
  char buffer[8192];
  for (;;) {
    size_t lf = pending.find('\n');
    if (lf == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // Parsed without exceptions: a malformed line becomes a discarded value, is still recorded,
    // and has no method.
    Json message = Json::parse(pending.substr(0, lf), nullptr, false);
    pending.erase(0, lf + 1);
    std::vector<std::string> answer;
    {
      std::unique_lock lock(mutex_);
      received_.push_back({connection, message});
      const std::string method = message.is_object() ? message.value("method", "") : "";
      if (!greeted) {
        greeted = true;
        // Only the first line is the greeting, whatever its method; a wrong token answers ok false
        // but leaves the connection open.
        const bool known = message.is_object() && message.value("token", "") == token_;
        Json reply = {{"id", message.is_object() ? message["id"] : Json()}, {"ok", known}};
        answer = {reply.dump()};
      } else if (method == "ping") {
        answer = {refuse_pings_ ? failure(message, "who are you?") : ok(message, Json::object())};
      } else if (method == "session.attach") {
        answer = {ok(message, Json::object())};
      } else {
        // Copied and called unlocked, so the handler may call received() or requests() without
        // deadlock while set_handler may replace handler_.
        Handler handler = handler_;
        lock.unlock();
        answer = handler ? handler(message, connection) : std::vector<std::string>{failure(message, "no handler")};
      }
    }
    bool close_now = false;
    std::string text;
    for (const auto& line : answer) {
      // Lines before "<close>" are still sent and those after it dropped: {"a", "<close>", "b"}
      // writes "a\n" and then closes.
      if (line == "<close>") {
        close_now = true;
        break;
      }
      text += line + "\n";
    }
    write_all(fd, text);
    if (close_now) break;
  }
  // Under the lock: the destructor shuts down, under it, only descriptors
  // still open, never a number this close freed for reuse.
  std::lock_guard lock(mutex_);
  ::close(fd);
  // Set last under the lock, so reap_ended can join this thread without waiting on anything it
  // still needs.
  served.ended = true;
}

}  // namespace korvane::mcp::test
