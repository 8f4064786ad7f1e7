// Cryptography and keys for the GUI. Byte-carrying texts (salts, keys) are
// strict base64; errors are display texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::api {

// A random password of `length` characters; lengths over the generator's
// limit fail with a text naming it.
Result<std::string> generate_random_password(uint32_t length);

// The salt's base64 text: the given salt re-encoded, or 32 fresh random
// bytes when none is given. The key stays inside the library.
Result<std::string> derive_master_key(std::string password, std::optional<std::string> salt);
// A random 32-byte data key in base64.
std::string generate_dek();
Result<Bytes> encrypt_data(std::string password, std::string salt, Bytes data);
Result<Bytes> decrypt_data(std::string password, std::string salt, Bytes data);
Result<Bytes> encrypt_with_key(std::string key, Bytes data);
Result<Bytes> decrypt_with_key(std::string key, Bytes data);
std::string hash_password(std::string password);
bool verify_password(std::string password, std::string stored_hash);
// A new SSH key pair; the private key in OpenSSH form, protected when a
// passphrase is given.
Result<FfiKeyPair> generate_keypair(std::string comment, FfiKeyType key_type, std::optional<std::string> passphrase);

// A new SSH key whose private half comes back sealed under the vault key
// derived from (password, salt), as derive_master_key derives it.
Result<FfiGeneratedSshKey> generate_ssh_key(std::string name, FfiKeyType key_type, std::string password,
                                            std::string salt);

// Type, public line and fingerprint of a private key brought in by the user.
Result<FfiKeyPair> inspect_private_key(std::string private_key, std::optional<std::string> passphrase);

// The public key line of a private key; none when it cannot be read.
std::optional<std::string> public_key_from_pem(std::string private_key, std::optional<std::string> passphrase);

// Whether `signature` (base64, 64 bytes) is a valid Ed25519 signature of
// `message` under `public_key` (base64, 32 bytes).
bool ed25519_verify(std::string public_key, Bytes message, std::string signature);

}  // namespace korvane::api
