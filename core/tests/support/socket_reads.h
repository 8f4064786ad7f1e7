// Whole reads from a blocking socket, for tests that speak a protocol to
// our servers by hand.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <span>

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

}  // namespace korvane::test
