#include "support/fake_gui_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace korvane::mcp::test {

namespace {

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
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeGuiLink::~FakeGuiLink() {
  ::close(stop_pipe_[1]);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : open_fds_) ::close(fd);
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
  Json info = {{"port", port_}, {"token", token.empty() ? token_ : token}};
  home.write_file(".korvane/gui_control.json", info.dump());
}

std::vector<FakeGuiLink::Received> FakeGuiLink::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<FakeGuiLink::Received> FakeGuiLink::requests(const std::string& method) const {
  std::vector<Received> matching;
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
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, number = ++connection] { serve(fd, number); });
  }
}

void FakeGuiLink::serve(int fd, int connection) {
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
    Json message = Json::parse(pending.substr(0, lf), nullptr, false);
    pending.erase(0, lf + 1);
    std::vector<std::string> answer;
    {
      std::unique_lock lock(mutex_);
      received_.push_back({connection, message});
      const std::string method = message.is_object() ? message.value("method", "") : "";
      if (!greeted) {
        greeted = true;
        const bool known = message.is_object() && message.value("token", "") == token_;
        Json reply = {{"id", message.is_object() ? message["id"] : Json()}, {"ok", known}};
        answer = {reply.dump()};
      } else if (method == "ping") {
        answer = {refuse_pings_ ? failure(message, "who are you?") : ok(message, Json::object())};
      } else if (method == "session.attach") {
        answer = {ok(message, Json::object())};
      } else {
        Handler handler = handler_;
        lock.unlock();
        answer = handler ? handler(message, connection) : std::vector<std::string>{failure(message, "no handler")};
      }
    }
    bool close_now = false;
    std::string text;
    for (const auto& line : answer) {
      if (line == "<close>") {
        close_now = true;
        break;
      }
      text += line + "\n";
    }
    write_all(fd, text);
    if (close_now) break;
  }
  ::shutdown(fd, SHUT_RDWR);  // closed by the destructor, after every thread ended
}

}  // namespace korvane::mcp::test
