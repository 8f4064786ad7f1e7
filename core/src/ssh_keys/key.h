// SSH keys as OpenSSL keys with their SSH names: the public key blob, the
// one-line public key form, fingerprints, and the key-specific fields of the
// OpenSSH private-key format. Ed25519, RSA, ECDSA on the three NIST curves
// and DSA are understood.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ssh_keys/key_error.h"
#include "ssh_keys/openssl_util.h"
#include "ssh_keys/wire.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::ssh_keys {

struct PrivateKey {
  EvpPkey pkey;
  // The SSH name the key was read or made under ("ssh-ed25519", "ssh-rsa",
  // "ecdsa-sha2-nistp256", ...).
  std::string algorithm;
  std::string comment;
};

struct PublicKey {
  std::string algorithm;
  Bytes blob;  // the SSH wire form, beginning with the algorithm name
  std::string comment;
};

// The SSH name of an OpenSSL key; an error naming the kind of key or curve
// when SSH has no name for it.
Result<std::string> ssh_algorithm(const EVP_PKEY* key);

// The public key blob of a key, its leading name being `algorithm`.
Result<Bytes> public_blob(const EVP_PKEY* key, std::string_view algorithm);

// Checks that a blob is a well-formed public key of a known kind and gives
// it with its algorithm name (and no comment).
Result<PublicKey> parse_public_blob(std::span<const uint8_t> blob);

// "algorithm base64" plus " comment" when there is a comment.
std::string public_key_line(const PublicKey& key);

// One public key line ("algorithm base64 [comment]"); none when it is not one.
std::optional<PublicKey> parse_public_key_line(std::string_view line);

// "SHA256:" and the unpadded base64 of the blob's SHA-256.
std::string key_fingerprint(std::span<const uint8_t> blob);

// The key-specific fields of the OpenSSH private section, read for a key
// named `algorithm` and checked against each other; a name not known here
// is unsupported, fields that do not make a key are malformed.
Result<EvpPkey, KeyError> read_private_fields(WireReader& in, std::string_view algorithm);
Result<void> write_private_fields(WireWriter& out, const PrivateKey& key);

// What an SSH agent demands of a key before it holds it, beyond its fields
// agreeing: RSA of at least 1024 bits whose values are consistent (primes,
// exponents, coefficient), a curve key whose point lies on its curve and
// whose scalar is in range.
Result<void> check_agent_key(const EVP_PKEY* key);

}  // namespace korvane::ssh_keys
