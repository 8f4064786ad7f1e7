// X25519 key agreement (RFC 7748) and HKDF-SHA256 (RFC 5869).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane::crypto {

using X25519Key = std::array<uint8_t, 32>;

// The public key of a 32-byte secret; empty if OpenSSL refuses it.
std::optional<X25519Key> x25519_public(std::span<const uint8_t, 32> secret);

// The shared secret of our secret and their public key; empty when the
// exchange fails, which includes an all-zero result (a low-order peer key).
std::optional<X25519Key> x25519_shared(std::span<const uint8_t, 32> secret, std::span<const uint8_t, 32> peer);

// HKDF-SHA256 extract-and-expand into `out`; false if OpenSSL fails.
bool hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
                 std::span<uint8_t> out);

}  // namespace korvane::crypto
