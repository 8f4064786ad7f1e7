// SSH key pairs for the GUI: new keys (plain, passphrase-protected, or
// sealed under the vault key), a look inside keys the user brings in, their
// public lines, and Ed25519 signature checks.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "models.h"
#include "util/result.h"

namespace korvane::ssh_keys {

// A new key with `comment`; its OpenSSH file text is protected with the
// passphrase when one is given and not empty.
Result<FfiKeyPair, KorvaneError> generate_keypair(const std::string& comment, FfiKeyType type,
                                                  const std::optional<std::string>& passphrase);

// A new key named `name` (also its comment) whose private OpenSSH text is
// sealed under the vault key of (master password, salt).
Result<FfiGeneratedSshKey, KorvaneError> generate_ssh_key(const std::string& name, FfiKeyType type,
                                                          std::string_view master_password,
                                                          std::span<const uint8_t> salt);

// Type, public line (comment "korvane") and fingerprint of a private key in
// any accepted form. An unencrypted OpenSSH key whose private section is
// padded wrongly is repaired, and the repaired text is returned.
Result<FfiKeyPair, KorvaneError> inspect_private_key(const std::string& text,
                                                     const std::optional<std::string>& passphrase);

// The public key line of a private key; none when it cannot be read.
std::optional<std::string> public_key_from_pem(const std::string& text, const std::optional<std::string>& passphrase);

// RFC 8032 verification; the key and signature are base64 texts. False for
// every failure.
bool ed25519_verify(std::string_view public_key, std::span<const uint8_t> message, std::string_view signature);

}  // namespace korvane::ssh_keys
