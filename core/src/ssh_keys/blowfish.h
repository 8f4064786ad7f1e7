// The Blowfish block cipher with bcrypt's key schedules (internal to the
// key-file code).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace korvane::ssh_keys {

class Blowfish {
 public:
  // The initial state, before any key is mixed in.
  Blowfish();

  // bcrypt's salted key schedule: the key is mixed into the subkeys and the
  // salt into every block encrypted while refilling the state.
  void expand(std::span<const uint8_t> salt, std::span<const uint8_t> key);
  // The plain schedule (an empty salt).
  void expand(std::span<const uint8_t> key);

  // Encrypts one 64-bit block held as two big-endian halves.
  void encrypt(uint32_t& left, uint32_t& right) const;

 private:
  uint32_t f(uint32_t x) const;

  std::array<uint32_t, 18> p_;
  std::array<std::array<uint32_t, 256>, 4> s_;
};

}  // namespace korvane::ssh_keys
