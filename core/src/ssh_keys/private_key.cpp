#include "ssh_keys/private_key.h"

#include <openssl/crypto.h>

#include "ssh/putty_key.h"
#include "ssh_keys/openssh_file.h"
#include "ssh_keys/pem_file.h"

namespace korvane::ssh_keys {

Result<PrivateKey> decode_private_key(std::string_view text, std::optional<std::string_view> passphrase) {
  if (text.find(kOpensshBegin) != std::string_view::npos) return read_openssh(text, passphrase);
  if (ssh::is_putty_key(text)) {
    // Checked and decrypted by the SSH client's converter, then read as the
    // OpenSSH text it gives.
    std::optional<std::string> given;
    if (passphrase && !passphrase->empty()) given = std::string(*passphrase);
    auto converted = ssh::putty_key_to_openssh(text, given);
    if (!converted) return Err(converted.error());
    auto key = read_openssh(*converted, std::nullopt);
    OPENSSL_cleanse(converted->data(), converted->size());
    return key;
  }
  return read_pem(text, passphrase);
}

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
