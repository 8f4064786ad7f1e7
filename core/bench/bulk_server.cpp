/*
 * Runs the bulk protocol's two ends: LoopbackServer hands each accepted connection to a detached
 * thread running serve_bulk, and carry_bulk_over sends the signed 8-byte count, then moves the
 * bytes.
 */
#include "bulk_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bench_support.h"
#include "support/loopback.h"

namespace korvane::bench {

namespace {
constexpr size_t kBuffer = 1 << 16;
}  // namespace

LoopbackServer::LoopbackServer(std::function<void(int fd)> serve)
    : serve_(std::move(serve)), fd_(test::listen_loopback(port_, SOMAXCONN)) {
  acceptor_ = std::thread([this] {
    // Loops until accept4 fails, which the destructor's shutdown of the listening socket brings
    // about, so its join returns.
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::thread([this, fd] {
        serve_(fd);
        ::close(fd);
      }).detach();
    }
  });
}

LoopbackServer::~LoopbackServer() {
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(fd_);
}

void serve_bulk(int fd) {
  int64_t count;
  if (!read_exactly(fd, reinterpret_cast<char*>(&count), sizeof count)) return;
  char buffer[kBuffer];
  std::memset(buffer, 'x', sizeof buffer);
  // A count of -100000 reads 65536 then 34464 bytes, then answers; a count of 0 moves nothing and
  // answers nothing.
  for (int64_t left = count < 0 ? -count : count; left > 0;) {
    const size_t n = size_t(std::min<int64_t>(left, sizeof buffer));
    if (count > 0 ? !send_all(fd, buffer, n) : !read_exactly(fd, buffer, n)) return;
    left -= int64_t(n);
  }
  if (count < 0) send_all(fd, "k", 1);
}

bool carry_bulk(uint16_t port, int64_t bytes, bool towards_client) {
  return carry_bulk_over(test::connect_loopback(port), bytes, towards_client);
}

bool carry_bulk_over(int fd, int64_t bytes, bool towards_client) {
  const int64_t ask = towards_client ? bytes : -bytes;
  char buffer[kBuffer];
  std::memset(buffer, 'y', sizeof buffer);
  bool ok = fd >= 0 && send_all(fd, reinterpret_cast<const char*>(&ask), sizeof ask);
  for (int64_t left = bytes; ok && left > 0;) {
    const size_t n = size_t(std::min<int64_t>(left, sizeof buffer));
    // recv may return less than n, so left falls only by what arrived.
    const ssize_t moved = towards_client ? ::recv(fd, buffer, n, 0) : (send_all(fd, buffer, n) ? ssize_t(n) : -1);
    ok = moved > 0;
    left -= moved;
  }
  char answer;
  // After an upload the server's one-byte answer is awaited, so the call returns only once the
  // server has read every byte.
  ok = ok && (towards_client || read_exactly(fd, &answer, 1));
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace korvane::bench
