// PuTTY private key files (versions 2 and 3, plain or AES-256-CBC encrypted),
// which libssh does not read: verified and turned into an unencrypted
// OpenSSH private key text in memory, never written anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvane::ssh_keys {

bool is_putty_key(std::string_view text);

// The error side names what is wrong, e.g. a wrong passphrase (the file's MAC
// does not match).
Result<std::string> putty_key_to_openssh(std::string_view text, const std::optional<std::string>& passphrase);

}  // namespace korvane::ssh_keys
