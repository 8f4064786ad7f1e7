#include "crypto/password.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace korvane::crypto {

namespace {

// Fills `out` from the kernel's random source; blocks only before the pool is
// first seeded at boot.
Result<void> random_bytes(std::vector<uint8_t>& out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{fmt::format("the system random source failed (os error {})", errno)};
    }
    filled += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> generate_password(size_t length) {
  if (length > kMaxPasswordLength) {
    return Err{fmt::format("password length {} is over the limit of {}", length, kMaxPasswordLength)};
  }
  // Bytes from 176 up are drawn again: 176 is the largest multiple of the
  // alphabet's size below 256, so every character stays equally likely.
  constexpr unsigned kAccepted = 256 / kPasswordAlphabet.size() * kPasswordAlphabet.size();
  std::string password;
  password.reserve(length);
  std::vector<uint8_t> batch(length + length / 2 + 8);
  while (password.size() < length) {
    if (auto drawn = random_bytes(batch); !drawn) return Err{std::move(drawn).error()};
    for (uint8_t b : batch) {
      if (b >= kAccepted) continue;
      password.push_back(kPasswordAlphabet[b % kPasswordAlphabet.size()]);
      if (password.size() == length) break;
    }
  }
  return password;
}

}  // namespace korvane::crypto
