// Random passwords for the vault and for the MCP server's tool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvane::crypto {

// The 88 characters a password is drawn from.
inline constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()-_=+[]{}|;:,.<>?";

// Longer requests are refused so that no caller can make us fill memory;
// far above any password anyone types or stores.
inline constexpr size_t kMaxPasswordLength = 4096;

// `length` characters, each drawn independently and uniformly from the
// alphabet with the system's cryptographic random source. Fails for a length
// over kMaxPasswordLength (or if the random source fails).
Result<std::string> generate_password(size_t length);

}  // namespace korvane::crypto
