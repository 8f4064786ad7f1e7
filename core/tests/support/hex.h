// Hex literals for known-answer vectors.
#pragma once

#include <string_view>

#include "util/bytes.h"

namespace korvane::test {

inline Bytes from_hex(std::string_view hex) {
  // Digits map through ASCII; letters are lowered by setting 0x20, so A–F and a–f both give 10–15.
  // Other characters are not rejected.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Bytes out;
  // Reads the input in pairs, and a trailing odd digit is dropped: "abc" gives the single byte
  // 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

}  // namespace korvane::test
