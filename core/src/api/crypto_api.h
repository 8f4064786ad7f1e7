// Cryptography and keys for the GUI. Byte-carrying texts (salts, keys) are
// strict base64; errors are display texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace korvane::api
