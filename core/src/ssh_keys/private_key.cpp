#include "ssh_keys/private_key.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "ssh_keys/openssh_file.h"
#include "ssh_keys/pem_file.h"
#include "ssh_keys/putty_file.h"

namespace korvane::ssh_keys {

namespace {

// Opens encrypted keys only to learn whether they can be opened at all; no
// user is expected to choose it.
constexpr std::string_view kProbePassphrase = "k0rv@ne-probe#7Qz!";

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Result<PrivateKey> decode_private_key(std::string_view text, std::optional<std::string_view> passphrase) {
  if (text.find(kOpensshBegin) != std::string_view::npos) return read_openssh(text, passphrase);
  if (is_putty_key(text)) {
    // Checked and decrypted by the SSH client's converter, then read as the
    // OpenSSH text it gives.
    std::optional<std::string> given;
    if (passphrase && !passphrase->empty()) given = std::string(*passphrase);
    auto converted = putty_key_to_openssh(text, given);
    if (!converted) return Err(converted.error());
    auto key = read_openssh(*converted, std::nullopt);
    OPENSSL_cleanse(converted->data(), converted->size());
    return key;
  }
  return read_pem(text, passphrase);
}

std::string key_type_name(std::string_view text) {
  if (contains(text, "ED25519") || contains(text, "ed25519")) return "ssh-ed25519";
  if (contains(text, "RSA") || contains(text, "rsa")) return "ssh-rsa";
  if (contains(text, "ECDSA") || contains(text, "ecdsa")) return "ecdsa-sha2-nistp256";
  if (contains(text, "DSA") || contains(text, "dsa")) return "ssh-dss";
  return "unknown";
}

bool is_private_key_encrypted(std::string_view text) {
  if (contains(text, "ENCRYPTED")) return true;
  auto key = decode_private_key(text, std::nullopt);
  if (key) return false;
  std::string why = lower(key.error());
  return contains(why, "passphrase") || contains(why, "decrypt") || contains(why, "encrypted");
}

bool probe_key_passphrase(std::string_view text) {
  auto key = decode_private_key(text, kProbePassphrase);
  if (key) return true;
  std::string why = lower(key.error());
  return !contains(why, "unsupported") && !contains(why, "unknown");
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
