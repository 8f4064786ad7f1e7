// Signing in on an established connection. Every function here runs on the
// connection's owner thread (inside Connection::call), where libssh's
// blocking calls are allowed.
#pragma once

#include <libssh/libssh.h>

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "models.h"
#include "ssh/host.h"
#include "util/result.h"

namespace korvane::ssh {

struct Credentials {
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> passphrase;
};

// Decodes a private key text: OpenSSH, PEM (legacy encryption included),
// PKCS#8 (encrypted or not) or a PuTTY key file. The caller frees the key.
Result<ssh_key> import_libssh_key(std::string_view text, const std::optional<std::string>& passphrase);

// "none" first, then the host's method. Other sign-in methods (an agent that
// holds the key itself) use the same connection through Connection::call.
Result<void, KorvaneError> sign_in(ssh_session session, const std::string& username, const AuthMethod& method,
                                   const Credentials& credentials);

// Sign-in to a jump host with its own settings.
Result<void, KorvaneError> sign_in_jump(ssh_session session, const FfiJumpConfig& jump);

}  // namespace korvane::ssh
