/*
 * Builds and opens the sealed blob of nonce, ciphertext and tag, creating a fresh AesGcmKey on
 * every call. The master-key pair does the cipher work. The password functions first get a 32-byte
 * key through derive_key_cached. The raw-key pair adds only its own length check and error text.
 * generate_dek draws a random 32-byte key and throws instead of returning an error.
 */
#include "crypto/sealed_blob.h"

#include <fmt/format.h>

#include <stdexcept>

#include "crypto/aes_gcm.h"
#include "crypto/random.h"

namespace korvane::crypto {

Result<Bytes, KorvaneError> encrypt_with_master_key(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) {
  uint8_t nonce[kGcmNonceSize];
  if (!fill_random(nonce)) return Err{KorvaneError::encryption("Failed to generate nonce")};
  if (key.size() != kGcmKeySize) {
    return Err{KorvaneError::encryption(fmt::format("Master key must be 32 bytes, got {}", key.size()))};
  }
  auto aes = AesGcmKey::create(key);
  if (!aes) return Err{KorvaneError::encryption("Failed to create encryption key")};
  // Sized as nonce + plaintext + tag: a 100-byte plaintext gives a 128-byte blob, with the
  // ciphertext at offset 12 and the tag at offset 112.
  Bytes blob(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  std::copy(std::begin(nonce), std::end(nonce), blob.data());
  uint8_t* ciphertext = blob.data() + kGcmNonceSize;
  // No additional data is bound. The tag is written straight after the ciphertext, so the blob
  // needs no further copy.
  if (!aes->seal(nonce, {}, plaintext, ciphertext, ciphertext + plaintext.size())) {
    return Err{KorvaneError::encryption("Encryption failed")};
  }
  return blob;
}

Result<Bytes, KorvaneError> decrypt_with_master_key(std::span<const uint8_t> key, std::span<const uint8_t> blob) {
  // Fewer than 28 bytes cannot hold a nonce and a tag; exactly 28 bytes opens to an empty
  // plaintext.
  if (blob.size() < kSealOverhead) return Err{KorvaneError::decryption("Ciphertext too short")};
  if (key.size() != kGcmKeySize) {
    return Err{KorvaneError::decryption(fmt::format("Master key must be 32 bytes, got {}", key.size()))};
  }
  auto aes = AesGcmKey::create(key);
  if (!aes) return Err{KorvaneError::decryption("Failed to create decryption key")};
  auto nonce = blob.first(kGcmNonceSize);
  // The ciphertext is the middle of the blob: its length is the blob length minus 28, between the
  // leading nonce and the trailing tag.
  auto ciphertext = blob.subspan(kGcmNonceSize, blob.size() - kSealOverhead);
  Bytes plaintext(ciphertext.size());
  if (!aes->open(nonce, {}, ciphertext, blob.data() + blob.size() - kGcmTagSize, plaintext.data())) {
    return Err{KorvaneError::decryption("Decryption or authentication failed")};
  }
  return plaintext;
}

Result<Bytes, KorvaneError> encrypt_data(std::string_view password, std::span<const uint8_t> salt,
                                         std::span<const uint8_t> plaintext) {
  auto derived = derive_key_cached(password, salt, kIterations);
  if (!derived) return Err{std::move(derived).error()};
  return encrypt_with_master_key(derived->key, plaintext);
}

Result<Bytes, KorvaneError> decrypt_data(std::string_view password, std::span<const uint8_t> salt,
                                         std::span<const uint8_t> blob) {
  auto current = derive_key_cached(password, salt, kIterations);
  if (!current) return Err{std::move(current).error()};
  // Any failure with the current key, a wrong password included, falls through to the legacy
  // count. A bad password therefore tries two keys and reports the second attempt's error.
  if (auto opened = decrypt_with_master_key(current->key, blob)) return opened;
  auto legacy = derive_key_cached(password, salt, kLegacyIterations);
  if (!legacy) return Err{std::move(legacy).error()};
  return decrypt_with_master_key(legacy->key, blob);
}

Result<Bytes, KorvaneError> encrypt_with_key(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) {
  if (key.size() != kGcmKeySize) return Err{KorvaneError::encryption("key must be 32 bytes")};
  return encrypt_with_master_key(key, plaintext);
}

Result<Bytes, KorvaneError> decrypt_with_key(std::span<const uint8_t> key, std::span<const uint8_t> blob) {
  if (key.size() != kGcmKeySize) return Err{KorvaneError::decryption("key must be 32 bytes")};
  return decrypt_with_master_key(key, blob);
}

Key32 generate_dek() {
  Key32 key;
  if (!fill_random(key)) throw std::runtime_error("system RNG failed");
  return key;
}

}  // namespace korvane::crypto
