// bcrypt-pbkdf: the passphrase-to-key function of encrypted OpenSSH private
// keys. Each round hashes with bcrypt's expensive Blowfish key schedule, so
// the round count in a key file is what makes guessing passphrases slow.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvane::ssh_keys {

// Fills `out` (1 to 1024 bytes) from the passphrase and salt with `rounds`
// rounds. False for arguments the function is not defined for: an empty
// passphrase or salt, no rounds, or an output length outside that range.
bool bcrypt_pbkdf(std::string_view passphrase, std::span<const uint8_t> salt, uint32_t rounds,
                  std::span<uint8_t> out);

}  // namespace korvane::ssh_keys
