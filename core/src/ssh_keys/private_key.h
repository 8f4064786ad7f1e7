// Private keys in every text form the app accepts, and new keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models.h"
#include "ssh_keys/key.h"
#include "util/result.h"

namespace korvane::ssh_keys {

// Reads an OpenSSH key file, a PEM key (PKCS#1, SEC1, DSA, PKCS#8) or a
// PuTTY key file. An absent or empty passphrase is none. A missing or wrong
// passphrase gives a text that mentions "passphrase" or "encrypted", an
// encryption or key type that cannot be read here one that says
// "unsupported" or "unknown".
Result<PrivateKey> decode_private_key(std::string_view text, std::optional<std::string_view> passphrase);

// A new Ed25519 key, or an RSA key of 2048 or 4096 bits with exponent 65537.
Result<PrivateKey> generate_private_key(FfiKeyType type, std::string comment);

}  // namespace korvane::ssh_keys
