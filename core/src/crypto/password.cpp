#include "crypto/password.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/random.h"

namespace korvane::crypto {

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
    if (auto drawn = fill_random(batch); !drawn) return Err{std::move(drawn).error()};
    for (uint8_t b : batch) {
      if (b >= kAccepted) continue;
      password.push_back(kPasswordAlphabet[b % kPasswordAlphabet.size()]);
      if (password.size() == length) break;
    }
  }
  return password;
}

}  // namespace korvane::crypto
