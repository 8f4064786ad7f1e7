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

// "none" first, then the host's method. Key texts are decoded by ssh_keys,
// as for the key list and the agent, and libssh only receives the result. Other sign-in methods (an agent that
// holds the key itself) use the same connection through Connection::call.
Result<void, KorvaneError> sign_in(ssh_session session, const std::string& username, const AuthMethod& method,
                                   const Credentials& credentials);

// Sign-in to a jump host with its own settings.
Result<void, KorvaneError> sign_in_jump(ssh_session session, const FfiJumpConfig& jump);

}  // namespace korvane::ssh
