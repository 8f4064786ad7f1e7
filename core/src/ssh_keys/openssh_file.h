// The OpenSSH private-key file: an armoured container holding the public
// key and a private section that is encrypted under a passphrase (bcrypt-
// pbkdf and an AES mode) or stored as it is.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ssh_keys/key.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::ssh_keys {

inline constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
inline constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";
// The magic that opens the container's data.
inline constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};

// Reads a key file; an absent or empty passphrase is none. A cipher or KDF
// that cannot be run here is unsupported, and marks the key encrypted.
Result<PrivateKey, KeyError> read_openssh(std::string_view text, std::optional<std::string_view> passphrase);

// The public half of a key file, which needs no passphrase; the comment is
// only known for keys stored without one.
Result<PublicKey, KeyError> read_openssh_public(std::string_view text);

// The file text of a key as ssh-keygen writes new ones: unencrypted when
// the passphrase is empty, else aes256-ctr under bcrypt-pbkdf with a
// 16-byte random salt and 16 rounds.
Result<std::string> write_openssh(const PrivateKey& key, std::string_view passphrase);

// The container's data between the armour lines (white space dropped);
// none when a marker is missing or the body is not base64.
std::optional<Bytes> unarmour_openssh(std::string_view text);

// The armour around container data: marker lines and base64 in lines of 70
// characters, each ended by LF. Only the returned text holds the data.
std::string armour_openssh(std::span<const uint8_t> data);

}  // namespace korvane::ssh_keys
