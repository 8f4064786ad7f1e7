// Private keys in every text form the app accepts, and new keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models.h"
#include "ssh_keys/key.h"
#include "ssh_keys/key_error.h"
#include "util/result.h"

namespace korvane::ssh_keys {

// Reads an OpenSSH key file, a PEM key (PKCS#1, SEC1, DSA, PKCS#8) or a
// PuTTY key file: the one answer to whether a key text can be opened, for
// the key list, the agent and sign-in alike. An absent or empty passphrase
// is none.
Result<PrivateKey, KeyError> decode_private_key(std::string_view text, std::optional<std::string_view> passphrase);

// What the key list shows of a key text before anyone gives a passphrase.

// An SSH algorithm name guessed from words in the text ("unknown" when
// none is there), for keys that cannot be decoded yet.
std::string key_type_name(std::string_view text);

// Whether a passphrase protects a key, and whether it can be opened here at
// all, told from its header alone: decoding without a passphrase stops
// before any key derivation, so a key file asking for any amount of work
// (or damaged to) answers at once.
struct KeyProtection {
  // An "ENCRYPTED" marker, or a reader that found the key encrypted.
  bool encrypted = false;
  // False when its format, cipher or key derivation cannot be opened here
  // with any passphrase.
  bool supported = true;
};
KeyProtection key_protection(std::string_view text);

// key_protection(text).encrypted.
bool is_private_key_encrypted(std::string_view text);

// A new Ed25519 key, or an RSA key of 2048 or 4096 bits with exponent 65537.
Result<PrivateKey> generate_private_key(FfiKeyType type, std::string comment);

}  // namespace korvane::ssh_keys
