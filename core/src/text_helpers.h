// Small text helpers the api functions use to render bytes and key labels.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvane {

// Two lower-case hexadecimal digits per byte, no separators.
std::string to_hex_lower(std::span<const uint8_t> bytes);

// A key-type label guessed from a private key's text by looking for
// "ED25519"/"ed25519", "RSA"/"rsa", "ECDSA"/"ecdsa", "OPENSSH"/"openssh" in
// that order; "unknown" when none is present.
std::string normalize_key_type(std::string_view key_text);

}  // namespace korvane
