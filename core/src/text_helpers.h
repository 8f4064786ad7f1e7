// Small text helpers: rendering bytes and key labels, checking UTF-8.
#pragma once

#include <optional>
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

// Why `bytes` is not UTF-8 (positions only, never the bytes), or absent.
std::optional<std::string> utf8_error(std::string_view bytes);

// `bytes` as UTF-8 text, each invalid sequence (its longest valid-looking
// prefix, at least one byte) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same for bytes the caller gives up: valid UTF-8 comes back as it is,
// without a copy, and a text with replacements is built at its final size.
std::string utf8_lossy_owned(std::string&& bytes);

// `text` with each NUL byte replaced by U+FFFD, for a text the GUI receives
// as a string, which would end at the first NUL; without one, as it is.
std::string nul_replaced(std::string&& text);

}  // namespace korvane
