// The vault's sealed blob: a 12-byte random nonce, the AES-256-GCM
// ciphertext (as long as the plaintext) and the 16-byte tag, without
// additional data; 28 bytes longer than the plaintext. Generated private
// keys are sealed the same way.
#pragma once

#include <span>
#include <string_view>

#include "crypto/key_derivation.h"
#include "error.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::crypto {

inline constexpr size_t kSealOverhead = 28;

// Seals under a 32-byte key (Encryption error "Master key must be 32 bytes,
// got {n}" for another length).
Result<Bytes, KorvaneError> encrypt_with_master_key(std::span<const uint8_t> key, std::span<const uint8_t> plaintext);
// Opens a sealed blob (Decryption errors "Ciphertext too short",
// "Decryption or authentication failed", ...).
Result<Bytes, KorvaneError> decrypt_with_master_key(std::span<const uint8_t> key, std::span<const uint8_t> blob);

// Seals under the 600000-iteration key of (password, salt), through the memo.
Result<Bytes, KorvaneError> encrypt_data(std::string_view password, std::span<const uint8_t> salt,
                                         std::span<const uint8_t> plaintext);
// Opens with the 600000-iteration key, then with the 100000-iteration key of
// older data; the second attempt's outcome is the result.
Result<Bytes, KorvaneError> decrypt_data(std::string_view password, std::span<const uint8_t> salt,
                                         std::span<const uint8_t> blob);

// Like the master-key functions, for a raw data key handed in by the caller
// ("key must be 32 bytes" for another length).
Result<Bytes, KorvaneError> encrypt_with_key(std::span<const uint8_t> key, std::span<const uint8_t> plaintext);
Result<Bytes, KorvaneError> decrypt_with_key(std::span<const uint8_t> key, std::span<const uint8_t> blob);

// A fresh random 32-byte data key; throws "system RNG failed" (the call is
// abandoned) when the random source fails.
Key32 generate_dek();

}  // namespace korvane::crypto
