// AES-256-GCM with 12-byte nonces and 16-byte tags, the one cipher of the
// vault, backup archives and recordings. A key is set up once and then seals
// or opens any number of messages, so streaming formats pay the key schedule
// once per archive rather than once per frame.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace korvane::crypto {

inline constexpr size_t kGcmKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

class AesGcmKey {
 public:
  // Empty when the key is not 32 bytes or the cipher refuses it.
  static std::optional<AesGcmKey> create(std::span<const uint8_t> key);

  // Encrypts `plaintext` into `ciphertext` (same length; the two may be the
  // same buffer) and writes the tag. False when the cipher fails.
  bool seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
            uint8_t* ciphertext, uint8_t* tag) const;

  // Decrypts `ciphertext` into `plaintext` (same length, may alias) and checks
  // the tag. False when authentication fails; `plaintext` must then be
  // treated as garbage.
  bool open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
            const uint8_t* tag, uint8_t* plaintext) const;

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  explicit AesGcmKey(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

}  // namespace korvane::crypto
