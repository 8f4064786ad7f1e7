/*
 * Implements SessionCipher with OpenSSL's EVP interfaces. generate() builds the fixed DH group,
 * creates our key pair and keeps our public value as bytes. agree() must then succeed with the
 * service's public value to derive the 16-byte AES key. Only after that do seal() and open() work;
 * before it they return "no session key". Key material is wiped with OPENSSL_cleanse when moved
 * from, destroyed, or no longer needed.
 */
#include "keystore/session_cipher.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <utility>

namespace korvane::keystore {

namespace {

// 1024 bits / 8 = 128 bytes: the longest public value accepted and the exact length of the padded
// shared value.
constexpr size_t kGroupBytes = 128;  // the 1024-bit prime
// The AES block size, which is both the IV length and the most PKCS#7 padding can add.
constexpr size_t kBlock = 16;

// An OpenSSL object owned with its own free function.
template <class T, auto Free>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
// A unique_ptr whose deleter calls the OpenSSL free function given as a template argument.
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Bn = Owned<BIGNUM, BN_clear_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;

// "{what}: {OpenSSL's reason}", clearing the thread's error queue.
std::string openssl_error(const char* what) {
  // Takes the earliest queued error, then clears the rest so later reports do not pick up stale
  // entries.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (code != 0) {
    char reason[256];
    // ERR_error_string_n truncates the reason to fit the 256-byte buffer.
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  return text;
}

// A DH key of the 1024-bit MODP group (generator 2) from its parameters and,
// for the service's half, its public value.
Key group_key(const BIGNUM* public_value) {
  // An empty key on any failure; callers turn it into a message with openssl_error.
  Key none;
  Bn p(BN_get_rfc2409_prime_1024(nullptr));
  Bn g(BN_new());
  Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
  if (!p || !g || !build || !BN_set_word(g.get(), 2)) return none;
  if (!OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
      (public_value && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, public_value))) {
    return none;
  }
  Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* key = nullptr;
  // With a public value the key holds the group and that value; without one it holds only the
  // group parameters, which generate() uses for key generation.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, public_value ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS, params.get()) <=
          0) {
    return none;
  }
  return Key(key);
}

}  // namespace

Result<SessionCipher> SessionCipher::generate() {
  Key domain = group_key(nullptr);
  if (!domain) return Err{openssl_error("DH group")};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), nullptr));
  EVP_PKEY* own = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &own) <= 0) {
    return Err{openssl_error("DH key generation")};
  }
  SessionCipher cipher;
  cipher.own_.reset(own);
  BIGNUM* pub = nullptr;
  // EVP_PKEY_get_bn_param allocates a new BIGNUM, owned by pub_owner from the next line.
  if (EVP_PKEY_get_bn_param(own, OSSL_PKEY_PARAM_PUB_KEY, &pub) <= 0) return Err{openssl_error("DH public value")};
  Bn pub_owner(pub);
  // BN_num_bytes gives the minimal big-endian length, so a value whose top byte is zero yields 127
  // bytes, not 128.
  cipher.public_key_.resize(static_cast<size_t>(BN_num_bytes(pub)));
  BN_bn2bin(pub, cipher.public_key_.data());
  return cipher;
}

// The 16-byte key is copied and then wiped in the source, and the source's agreed_ is cleared, so
// a moved-from cipher refuses to seal or open.
SessionCipher::SessionCipher(SessionCipher&& o) noexcept
    : own_(std::move(o.own_)), public_key_(std::move(o.public_key_)), key_(o.key_), agreed_(o.agreed_) {
  OPENSSL_cleanse(o.key_.data(), o.key_.size());
  o.agreed_ = false;
}

SessionCipher& SessionCipher::operator=(SessionCipher&& o) noexcept {
  if (this != &o) {
    own_ = std::move(o.own_);
    public_key_ = std::move(o.public_key_);
    key_ = o.key_;
    agreed_ = o.agreed_;
    OPENSSL_cleanse(o.key_.data(), o.key_.size());
    o.agreed_ = false;
  }
  return *this;
}

SessionCipher::~SessionCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<void> SessionCipher::agree(std::span<const uint8_t> service_public) {
  // Accepts 1 to 128 bytes, read as a big-endian number; a 129-byte value is rejected before any
  // parsing.
  if (service_public.empty() || service_public.size() > kGroupBytes) {
    return Err{"the service's public value has " + std::to_string(service_public.size()) + " bytes"};
  }
  Bn value(BN_bin2bn(service_public.data(), static_cast<int>(service_public.size()), nullptr));
  Key peer = value ? group_key(value.get()) : Key();
  if (!peer) return Err{openssl_error("the service's public value")};

  // The shared value is padded to the group's size: both ends feed all 128
  // bytes to the key derivation, leading zeros included.
  std::array<uint8_t, kGroupBytes> shared{};
  size_t shared_len = shared.size();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own_.get(), nullptr));
  // EVP_PKEY_CTX_set_dh_pad(1) left-pads the result with zeros to the group size, and the length
  // check enforces the full 128 bytes.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &shared_len) <= 0 || shared_len != kGroupBytes) {
    OPENSSL_cleanse(shared.data(), shared.size());
    return Err{openssl_error("DH agreement")};
  }

  Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  // A mutable array because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
  char digest[] = "SHA256";
  // Only a digest and the key are given, so HKDF runs with no salt and no info; the output length
  // is key_.size(), 16 bytes.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
      OSSL_PARAM_construct_end(),
  };
  bool derived = kctx && EVP_KDF_derive(kctx.get(), key_.data(), key_.size(), params) > 0;
  // The shared value is wiped whether or not derivation succeeded.
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!derived) return Err{openssl_error("HKDF")};
  agreed_ = true;
  return {};
}

Result<SealedSecret> SessionCipher::seal(std::span<const uint8_t> plain) const {
  if (!agreed_) return Err{"no session key"};
  SealedSecret sealed;
  sealed.iv.resize(kBlock);
  // A fresh random IV for every call.
  if (RAND_bytes(sealed.iv.data(), kBlock) != 1) return Err{openssl_error("random IV")};
  // Sized for the worst case: padding adds 1 to 16 bytes, so 5 plaintext bytes become 16 and 16
  // become 32.
  sealed.ciphertext.resize(plain.size() + kBlock);
  Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key_.data(), sealed.iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.ciphertext.data() + len, &tail) != 1) {
    return Err{openssl_error("AES encryption")};
  }
  // Trimmed to what EncryptUpdate and EncryptFinal actually wrote.
  sealed.ciphertext.resize(static_cast<size_t>(len + tail));
  return sealed;
}

Result<std::vector<uint8_t>> SessionCipher::open(std::span<const uint8_t> iv,
                                                 std::span<const uint8_t> ciphertext) const {
  if (!agreed_) return Err{"no session key"};
  if (iv.size() != kBlock) return Err{"the secret's IV has " + std::to_string(iv.size()) + " bytes"};
  // Decrypted output never exceeds the ciphertext's length, so this buffer is always large enough.
  // DecryptFinal fails on bad padding, which is how a wrong key or corrupted value shows up.
  std::vector<uint8_t> plain(ciphertext.size() + kBlock);
  Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key_.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Err{openssl_error("AES decryption")};
  }
  // resize does not clear the dropped tail, so it is wiped first.
  OPENSSL_cleanse(plain.data() + len + tail, plain.size() - static_cast<size_t>(len + tail));
  plain.resize(static_cast<size_t>(len + tail));
  return plain;
}

}  // namespace korvane::keystore
