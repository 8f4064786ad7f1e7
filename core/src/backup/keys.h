// Backup key pairs (X25519) and the key wrapping of an archive's data key.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "crypto/x25519.h"
#include "models.h"
#include "util/result.h"

namespace korvane::backup {

// A key text in base64, white space at either end ignored.
Result<Bytes> decode_key_text(std::string_view text);

// A fresh key pair: the raw public key and the PKCS#8 (RFC 8410) private
// key, both in base64. Fails with "random number generator failed".
Result<FfiBackupKeyPair> generate_keypair();

// The 32 secret bytes of a private key text: PKCS#8 or raw, in base64,
// surrounding white space ignored.
Result<crypto::X25519Key> parse_private_key(std::string_view text);

// The key that wraps an archive's data key: HKDF-SHA256 over the shared
// secret with the format's fixed salt and info = epk || recipient key.
crypto::X25519Key derive_wrap_key(std::span<const uint8_t, 32> shared, std::span<const uint8_t, 32> epk,
                                  std::span<const uint8_t, 32> recipient);

}  // namespace korvane::backup
