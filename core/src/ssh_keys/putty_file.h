// PuTTY private key files (versions 2 and 3, plain or AES-256-CBC
// encrypted): verified by the file's MAC, decrypted, and read through the
// OpenSSH form of the same key, which is built in memory only.
#pragma once

#include <optional>
#include <string_view>

#include "ssh_keys/key.h"
#include "ssh_keys/key_error.h"
#include "util/result.h"

namespace korvane::ssh_keys {

bool is_putty_key(std::string_view text);

// An absent passphrase is none; a MAC that does not match after decryption
// is a wrong passphrase.
Result<PrivateKey, KeyError> read_putty(std::string_view text, std::optional<std::string_view> passphrase);

}  // namespace korvane::ssh_keys
