/*
 * Wraps OpenSSL's raw X25519 keys and HKDF. Each call builds its EVP objects from the given bytes,
 * uses them once and frees them through unique_ptr deleters, so no state is kept between calls.
 * x25519_public and x25519_shared share private_key to load a 32-byte secret. hkdf_sha256 fetches
 * the HKDF algorithm anew on each call.
 */
#include "crypto/x25519.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace korvane::crypto {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A null pointer, returned when OpenSSL refuses the bytes, is passed on for each caller to check.
PKey private_key(std::span<const uint8_t, 32> secret) {
  return {EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()), EVP_PKEY_free};
}

}  // namespace

std::optional<X25519Key> x25519_public(std::span<const uint8_t, 32> secret) {
  PKey key = private_key(secret);
  X25519Key pub;
  size_t len = pub.size();
  // len goes in as the buffer size and comes back as the number of bytes written; any length other
  // than 32 is treated as failure.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

std::optional<X25519Key> x25519_shared(std::span<const uint8_t, 32> secret, std::span<const uint8_t, 32> peer) {
  PKey ours = private_key(secret);
  PKey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()), EVP_PKEY_free);
  if (!ours || !theirs) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(ours.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  X25519Key shared;
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return std::nullopt;
  }
  // The all-zero check uses CRYPTO_memcmp, so the comparison time does not depend on the secret's
  // bytes.
  static const X25519Key zero{};
  if (CRYPTO_memcmp(shared.data(), zero.data(), zero.size()) == 0) return std::nullopt;
  return shared;
}

bool hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
                 std::span<uint8_t> out) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                EVP_KDF_CTX_free);
  if (!ctx) return false;
  // An empty span may have a null data pointer, so empty inputs point at this static byte with
  // length zero and OpenSSL always gets a non-null buffer.
  static uint8_t none = 0;
  auto octets = [](const char* name, std::span<const uint8_t> s) {
    return OSSL_PARAM_construct_octet_string(name, s.empty() ? static_cast<void*>(&none) : const_cast<uint8_t*>(s.data()),
                                             s.size());
  };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  // The output length is out.size(). HKDF-SHA256 expand allows at most 255 × 32 = 8160 bytes; a
  // longer request makes the derive fail, and false is returned.
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace korvane::crypto
