// bcrypt-pbkdf: the passphrase-to-key function of encrypted OpenSSH private
// keys. Each round hashes with bcrypt's expensive Blowfish key schedule, so
// the round count in a key file is what makes guessing passphrases slow.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvane::ssh_keys {

// The most rounds a key file may ask for. OpenSSH reads any count from 1 to
// 2^32-1 and its ssh-keygen writes 1 to 2^31-1 ("-a"), 16 unless told
// otherwise; each round costs some milliseconds, so a count in the millions
// is a damaged file or a trap rather than a choice, and would hold a thread
// for days. Up to this many rounds a key opens within a few minutes.
inline constexpr uint32_t kMaxBcryptRounds = 1 << 14;

// Fills `out` (1 to 1024 bytes) from the passphrase and salt with `rounds`
// rounds. False for arguments the function is not defined for: an empty
// passphrase or salt, no rounds, or an output length outside that range.
bool bcrypt_pbkdf(std::string_view passphrase, std::span<const uint8_t> salt, uint32_t rounds,
                  std::span<uint8_t> out);

}  // namespace korvane::ssh_keys
