// Small text helpers: rendering bytes and key labels, checking UTF-8, ASCII
// character classes and case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// Character classes and case of ASCII alone, for text that is ours to read
// (keywords, type names, option names, log levels). The C library's
// isspace/tolower follow the locale that the host process set: in Turkish,
// tolower('I') is not 'i'; in a Latin-1 locale, byte 0xA0 is a blank.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// The value of a hexadecimal digit of either case; none for another byte.
constexpr std::optional<uint8_t> ascii_hex_digit(char c) {
  if (is_ascii_digit(c)) return static_cast<uint8_t>(c - '0');
  const char lower = ascii_lower(c);
  if (lower >= 'a' && lower <= 'f') return static_cast<uint8_t>(lower - 'a' + 10);
  return std::nullopt;
}
// `text` with A-Z lowered; every other byte as it is.
std::string ascii_lower(std::string_view text);
// Whether `a` and `b` are equal once A-Z are lowered in both.
bool ascii_iequals(std::string_view a, std::string_view b);
// `text` without ASCII white space at either end.
std::string_view ascii_trim(std::string_view text);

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

// `bytes` as a string the GUI can hold, which must be UTF-8 and ends at its
// first NUL: each invalid sequence (as utf8_lossy) and each NUL byte replaced
// by U+FFFD. Absent when `bytes` already is such a text, the common case,
// which is checked eight bytes at a time while it is ASCII.
std::optional<std::string> utf8_lossy_without_nul(std::string_view bytes);

}  // namespace korvane
