// SSH signatures made with a private key, in the wire form a server or an
// agent client expects: the signature algorithm's name and its blob.
#pragma once

#include <cstdint>
#include <span>

#include "ssh_keys/key.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::ssh_keys {

// Hash choices an agent client may ask for with an RSA key; without either
// an RSA key makes a SHA-1 "ssh-rsa" signature. Other keys ignore them.
inline constexpr uint32_t kRsaSha2_256 = 2;
inline constexpr uint32_t kRsaSha2_512 = 4;

Result<Bytes> sign(const PrivateKey& key, std::span<const uint8_t> data, uint32_t flags);

}  // namespace korvane::ssh_keys
