// The cipher of an encrypted Secret Service session
// ("dh-ietf1024-sha256-aes128-cbc-pkcs7"): a Diffie-Hellman agreement in the
// 1024-bit MODP group, HKDF-SHA256 (no salt, no info) down to an AES-128 key,
// and AES-128-CBC with PKCS#7 padding and a fresh IV per secret.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace korvane::keystore {

// A secret as it crosses the bus: the IV (the "parameters") and the ciphertext.
struct SealedSecret {
  std::vector<uint8_t> iv;
  std::vector<uint8_t> ciphertext;
};

class SessionCipher {
 public:
  // Generates our half of the agreement.
  static Result<SessionCipher> generate();

  SessionCipher(SessionCipher&&) noexcept;
  SessionCipher& operator=(SessionCipher&&) noexcept;
  ~SessionCipher();

  // Our public value, big-endian without leading zeros, for OpenSession.
  const std::vector<uint8_t>& public_key() const { return public_key_; }

  // Derives the session key from the service's public value.
  Result<void> agree(std::span<const uint8_t> service_public);

  Result<SealedSecret> seal(std::span<const uint8_t> plain) const;
  Result<std::vector<uint8_t>> open(std::span<const uint8_t> iv, std::span<const uint8_t> ciphertext) const;

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  SessionCipher() = default;

  std::unique_ptr<EVP_PKEY, KeyFree> own_;
  std::vector<uint8_t> public_key_;
  std::array<uint8_t, 16> key_{};
  bool agreed_ = false;
};

}  // namespace korvane::keystore
