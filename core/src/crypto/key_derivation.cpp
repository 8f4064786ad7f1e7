#include "crypto/key_derivation.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "crypto/random.h"
#include "util/process_wide.h"

namespace korvane::crypto {

namespace {

// Memo key: SHA-256 over the password's length, the password and the salt.
// The length prefix keeps ("ab", "c") and ("a", "bc") apart, which a plain
// concatenation would hand the same derived key.
using MemoKey = std::pair<std::array<uint8_t, SHA256_DIGEST_LENGTH>, uint32_t>;

MemoKey memo_key(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations) {
  uint8_t length[8];
  uint64_t n = password.size();
  for (int i = 7; i >= 0; --i, n >>= 8) length[i] = static_cast<uint8_t>(n);
  MemoKey key{{}, iterations};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(sha.get(), length, sizeof length) != 1 ||
      EVP_DigestUpdate(sha.get(), password.data(), password.size()) != 1 ||
      EVP_DigestUpdate(sha.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestFinal_ex(sha.get(), key.first.data(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return key;
}

// One process-wide memo, never emptied; its mutex is held only around the
// look-up and the insert, never during a derivation.
struct Memo {
  std::mutex mutex;
  std::map<MemoKey, Key32> keys;
};

Memo& memo() { return process_wide<Memo>(); }

}  // namespace

void pbkdf2_sha256(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations,
                   std::span<uint8_t> out) {
  // Through EVP_KDF rather than PKCS5_PBKDF2_HMAC: its count is 64-bit, so
  // every unsigned 32-bit count of a stored hash text is honoured. The
  // PKCS#5 mode turns off the provider's floor on salt size, as callers may
  // pass the empty salt.
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr), EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                EVP_KDF_CTX_free);
  uint64_t iter = iterations;
  int pkcs5 = 1;
  static uint8_t no_bytes = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        password.empty() ? static_cast<void*>(&no_bytes) : const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        salt.empty() ? static_cast<void*>(&no_bytes) : const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
}

Result<DerivedKey, KorvaneError> derive_key(std::string_view password, std::optional<std::span<const uint8_t>> salt,
                                            uint32_t iterations) {
  DerivedKey d;
  if (salt) {
    d.salt = Bytes(*salt);
  } else {
    d.salt = Bytes(kGeneratedSaltSize);
    if (auto drawn = fill_random({d.salt.data(), d.salt.size()}); !drawn) {
      return Err{KorvaneError::encryption(drawn.error())};
    }
  }
  pbkdf2_sha256(password, d.salt.span(), iterations, d.key);
  return d;
}

Result<DerivedKey, KorvaneError> derive_master_key(std::string_view password,
                                                   std::optional<std::span<const uint8_t>> salt) {
  return derive_key(password, salt, kIterations);
}

Result<DerivedKey, KorvaneError> derive_key_cached(std::string_view password, std::span<const uint8_t> salt,
                                                   uint32_t iterations) {
  MemoKey key = memo_key(password, salt, iterations);
  Memo& m = memo();
  {
    std::lock_guard lock(m.mutex);
    if (auto it = m.keys.find(key); it != m.keys.end()) return DerivedKey{it->second, Bytes(salt)};
  }
  auto derived = derive_key(password, salt, iterations);
  if (!derived) return derived;
  std::lock_guard lock(m.mutex);
  m.keys.insert_or_assign(key, derived->key);
  return derived;
}

}  // namespace korvane::crypto
