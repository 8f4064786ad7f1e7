// Reads from a socket for tests that speak a protocol to our servers by
// hand: whole reads from a blocking socket, and reads bounded in time.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace korvane::test {

// Fills `into` from `fd`; false when the peer ended or the read failed first.
inline bool read_all(int fd, std::span<uint8_t> into) {
  while (!into.empty()) {
    ssize_t n = ::read(fd, into.data(), into.size());
    if (n <= 0) return false;
    into = into.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Up to `size` bytes from `fd`: fewer when the peer ends or `limit` passes
// first.
inline std::string read_within(int fd, size_t size, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[256];
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, size - got.size()));
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace korvane::test
