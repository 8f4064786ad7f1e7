// Private keys in the PEM forms OpenSSL reads: PKCS#1 RSA, SEC1 EC and DSA
// keys (with the legacy "Proc-Type: 4,ENCRYPTED" encryption or without),
// and PKCS#8, encrypted or not.
#pragma once

#include <optional>
#include <string_view>

#include "ssh_keys/key.h"
#include "util/result.h"

namespace korvane::ssh_keys {

// An absent or empty passphrase is none. Only an encryption OpenSSL cannot
// do (and no sign of a wrong passphrase) is unsupported.
Result<PrivateKey, KeyError> read_pem(std::string_view text, std::optional<std::string_view> passphrase);

}  // namespace korvane::ssh_keys
