#include "ssh_keys/private_key.h"

#include "ssh_keys/openssh_file.h"
#include "ssh_keys/pem_file.h"
#include "ssh_keys/putty_file.h"

namespace korvane::ssh_keys {

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

Result<PrivateKey, KeyError> decode_private_key(std::string_view text, std::optional<std::string_view> passphrase) {
  if (passphrase && passphrase->empty()) passphrase.reset();
  if (contains(text, kOpensshBegin)) return read_openssh(text, passphrase);
  if (is_putty_key(text)) return read_putty(text, passphrase);
  // Every PEM form begins with this marker; OpenSSL reads nothing without it.
  if (contains(text, "-----BEGIN")) return read_pem(text, passphrase);
  return Err(KeyError::malformed("not a private key in a known format (OpenSSH, PEM, PKCS#8 or PuTTY)"));
}

std::string key_type_name(std::string_view text) {
  if (contains(text, "ED25519") || contains(text, "ed25519")) return "ssh-ed25519";
  if (contains(text, "RSA") || contains(text, "rsa")) return "ssh-rsa";
  if (contains(text, "ECDSA") || contains(text, "ecdsa")) return "ecdsa-sha2-nistp256";
  if (contains(text, "DSA") || contains(text, "dsa")) return "ssh-dss";
  return "unknown";
}

KeyProtection key_protection(std::string_view text) {
  auto key = decode_private_key(text, std::nullopt);
  if (key) return {contains(text, "ENCRYPTED"), true};
  return {contains(text, "ENCRYPTED") || key.error().encrypted, key.error().kind != KeyError::Kind::Unsupported};
}

bool is_private_key_encrypted(std::string_view text) { return key_protection(text).encrypted; }

Result<PrivateKey> generate_private_key(FfiKeyType type, std::string comment) {
  EVP_PKEY* raw = nullptr;
  switch (type) {
    case FfiKeyType::Ed25519:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case FfiKeyType::Rsa2048:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
    case FfiKeyType::Rsa4096:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{4096});
      break;
  }
  if (!raw) return Err(take_openssl_errors("key generation failed"));
  EvpPkey key(raw);
  auto algorithm = ssh_algorithm(key.get());
  if (!algorithm) return Err(algorithm.error());
  return PrivateKey{std::move(key), std::move(algorithm).value(), std::move(comment)};
}

}  // namespace korvane::ssh_keys
