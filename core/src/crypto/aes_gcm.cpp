/*
 * Holds one AES-256-GCM key in an OpenSSL EVP context and seals or opens buffers with a
 * caller-given nonce. create checks the key length and sets the key once. seal and open each reset
 * only the nonce and direction on that same context, then feed the AAD, then the data, and finish
 * with the tag. Because every call mutates the one context, calls on one key object must not
 * overlap.
 */
#include "crypto/aes_gcm.h"

#include <algorithm>
#include <climits>

namespace korvane::crypto {

namespace {

// Feeds a long input to the cipher in pieces that fit its int lengths.
bool update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len) {
  while (len > 0) {
    // Feeding the input in pieces of at most INT_MAX / 2 keeps each length within the int the EVP
    // calls take. GCM writes as many bytes as it reads, so any other count is treated as a
    // failure.
    int n = static_cast<int>(std::min<size_t>(len, INT_MAX / 2));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, n) != 1 || written != n) return false;
    out += n;
    in += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool add_aad(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> aad) {
  if (aad.empty()) return true;
  int written = 0;
  // A null output buffer makes OpenSSL treat these bytes as authenticated data only. An empty AAD
  // skips the call.
  return EVP_CipherUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

std::optional<AesGcmKey> AesGcmKey::create(std::span<const uint8_t> key) {
  if (key.size() != kGcmKeySize) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  // The key object is built before the init call, so its destructor frees the context when that
  // call fails.
  AesGcmKey k(ctx);
  // The IV is left null here because every seal and open sets its own nonce.
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, 1) != 1) return std::nullopt;
  return k;
}

bool AesGcmKey::seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
                     uint8_t* ciphertext, uint8_t* tag) const {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  if (nonce.size() != kGcmNonceSize) return false;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
  if (!add_aad(ctx, aad) || !update(ctx, ciphertext, plaintext.data(), plaintext.size())) return false;
  int written = 0;
  // The tag can only be read after Final. The extra output pointer is past the ciphertext, and GCM
  // writes no bytes there.
  if (EVP_CipherFinal_ex(ctx, ciphertext + plaintext.size(), &written) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag) == 1;
}

bool AesGcmKey::open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                     std::span<const uint8_t> ciphertext, const uint8_t* tag, uint8_t* plaintext) const {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  if (nonce.size() != kGcmNonceSize) return false;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
  if (!add_aad(ctx, aad) || !update(ctx, plaintext, ciphertext.data(), ciphertext.size())) return false;
  // The expected tag must be set before Final. Plaintext has already been written by then, so when
  // Final fails the tag did not match and the caller must discard that output.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), const_cast<uint8_t*>(tag)) != 1) {
    return false;
  }
  int written = 0;
  return EVP_CipherFinal_ex(ctx, plaintext + ciphertext.size(), &written) == 1;
}

}  // namespace korvane::crypto
