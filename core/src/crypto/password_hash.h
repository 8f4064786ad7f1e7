// The stored password hash: "600000$<salt>$<hash>" with a 16-byte salt and a
// 32-byte PBKDF2-HMAC-SHA256 output in base64 (76 characters). The older
// two-part form "<salt>$<hash>" means 100000 iterations.
#pragma once

#include <string>
#include <string_view>

namespace korvane::crypto {

// Throws "Failed to generate salt" (the call is abandoned) when the random
// source fails.
std::string hash_password(std::string_view password);

// True when the password matches; every malformed stored text is false.
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace korvane::crypto
