// Keys derived from the vault password: PBKDF2-HMAC-SHA256 to 32 bytes.
// Everything written now uses 600000 iterations; data from before that used
// 100000 and is still read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "error.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::crypto {

inline constexpr uint32_t kIterations = 600000;
inline constexpr uint32_t kLegacyIterations = 100000;
inline constexpr size_t kGeneratedSaltSize = 32;

using Key32 = std::array<uint8_t, 32>;

struct DerivedKey {
  Key32 key;
  Bytes salt;  // the salt actually used: the given one, or a fresh random one
};

// PBKDF2-HMAC-SHA256 into `out` (any length), `iterations` > 0.
void pbkdf2_sha256(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations,
                   std::span<uint8_t> out);

// Derives with the given salt, or with 32 fresh random bytes when none is
// given (Encryption error carrying the random source's text if that fails).
Result<DerivedKey, KorvaneError> derive_key(std::string_view password, std::optional<std::span<const uint8_t>> salt,
                                            uint32_t iterations);

// derive_key with 600000 iterations: the vault's master key.
Result<DerivedKey, KorvaneError> derive_master_key(std::string_view password,
                                                   std::optional<std::span<const uint8_t>> salt);

// derive_key through the process-wide memo, so repeated calls with the same
// password, salt and count cost one hash and one look-up. The memo keeps
// only a digest of its inputs, never the password.
Result<DerivedKey, KorvaneError> derive_key_cached(std::string_view password, std::span<const uint8_t> salt,
                                                   uint32_t iterations);

}  // namespace korvane::crypto
