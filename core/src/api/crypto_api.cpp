/*
 * Adapts the GUI's cryptography calls to the crypto and ssh_keys modules. Salts and keys arrive as
 * base64 text, and decode_argument decodes them before any other work, so a bad salt or key fails
 * before the password is used. Typed KorvaneError results are turned into display text by shown or
 * by to_string, so the GUI only ever sees text errors. The password, verification and PEM calls
 * pass straight through.
 */
#include "api/crypto_api.h"

#include "crypto/base64.h"
#include "crypto/key_derivation.h"
#include "crypto/password.h"
#include "crypto/password_hash.h"
#include "crypto/sealed_blob.h"
#include "ssh_keys/key_pairs.h"

namespace korvane::api {

namespace {

// Prefixes the decoder's text with the argument name; a salt that fails to decode gives "Invalid
// salt: " followed by the decoder's message.
Result<Bytes> decode_argument(const std::string& text, const char* what) {
  auto decoded = crypto::base64_decode(text);
  if (!decoded) return Err{std::string(what) + ": " + decoded.error()};
  return decoded;
}

// Converts a KorvaneError result into the text-error Result the GUI gets, keeping the bytes
// unchanged on success.
Result<Bytes> shown(Result<Bytes, KorvaneError> r) {
  if (!r) return Err{r.error().to_string()};
  return std::move(r).value();
}

}  // namespace

Result<std::string> generate_random_password(uint32_t length) { return crypto::generate_password(length); }

Result<std::string> derive_master_key(std::string password, std::optional<std::string> salt) {
  std::optional<Bytes> salt_bytes;
  if (salt) {
    auto decoded = decode_argument(*salt, "Invalid salt");
    if (!decoded) return Err{std::move(decoded).error()};
    salt_bytes = std::move(decoded).value();
  }
  // Without a salt, nullopt lets derive_master_key pick a fresh one; with a salt, the decoded
  // bytes are passed as a span over salt_bytes, which lives until the call returns.
  auto derived = crypto::derive_master_key(password, salt_bytes ? std::optional(salt_bytes->span()) : std::nullopt);
  if (!derived) return Err{derived.error().to_string()};
  // Only derived->salt is read, so the caller can store this text and pass it back later to get
  // the same key.
  return crypto::base64_encode(derived->salt.span());
}

std::string generate_dek() { return crypto::base64_encode(crypto::generate_dek()); }

Result<Bytes> encrypt_data(std::string password, std::string salt, Bytes data) {
  auto salt_bytes = decode_argument(salt, "Invalid salt");
  // The decode error is returned as is, already prefixed with "Invalid salt".
  if (!salt_bytes) return salt_bytes;
  return shown(crypto::encrypt_data(password, salt_bytes->span(), data.span()));
}

Result<Bytes> decrypt_data(std::string password, std::string salt, Bytes data) {
  auto salt_bytes = decode_argument(salt, "Invalid salt");
  if (!salt_bytes) return salt_bytes;
  return shown(crypto::decrypt_data(password, salt_bytes->span(), data.span()));
}

Result<Bytes> encrypt_with_key(std::string key, Bytes data) {
  auto key_bytes = decode_argument(key, "Invalid key");
  if (!key_bytes) return key_bytes;
  return shown(crypto::encrypt_with_key(key_bytes->span(), data.span()));
}

Result<Bytes> decrypt_with_key(std::string key, Bytes data) {
  auto key_bytes = decode_argument(key, "Invalid key");
  if (!key_bytes) return key_bytes;
  return shown(crypto::decrypt_with_key(key_bytes->span(), data.span()));
}

std::string hash_password(std::string password) { return crypto::hash_password(password); }

bool verify_password(std::string password, std::string stored_hash) {
  return crypto::verify_password(password, stored_hash);
}

Result<FfiKeyPair> generate_keypair(std::string comment, FfiKeyType key_type, std::optional<std::string> passphrase) {
  auto pair = ssh_keys::generate_keypair(comment, key_type, passphrase);
  if (!pair) return Err(pair.error().to_string());
  return std::move(pair).value();
}

Result<FfiGeneratedSshKey> generate_ssh_key(std::string name, FfiKeyType key_type, std::string password,
                                            std::string salt) {
  auto salt_bytes = decode_argument(salt, "Invalid salt");
  if (!salt_bytes) return Err{std::move(salt_bytes).error()};
  auto key = ssh_keys::generate_ssh_key(name, key_type, password, salt_bytes->span());
  if (!key) return Err(key.error().to_string());
  return std::move(key).value();
}

Result<FfiKeyPair> inspect_private_key(std::string private_key, std::optional<std::string> passphrase) {
  auto pair = ssh_keys::inspect_private_key(private_key, passphrase);
  if (!pair) return Err(pair.error().to_string());
  return std::move(pair).value();
}

std::optional<std::string> public_key_from_pem(std::string private_key, std::optional<std::string> passphrase) {
  // Failure gives an empty optional with no reason, unlike inspect_private_key, which returns an
  // error text.
  return ssh_keys::public_key_from_pem(private_key, passphrase);
}

bool ed25519_verify(std::string public_key, Bytes message, std::string signature) {
  // The key and the signature are passed on as text; only the message is turned into a byte span.
  return ssh_keys::ed25519_verify(public_key, message.span(), signature);
}

}  // namespace korvane::api
