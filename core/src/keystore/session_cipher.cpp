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

constexpr size_t kGroupBytes = 128;  // the 1024-bit prime
constexpr size_t kBlock = 16;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BuildFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* k) const { EVP_KDF_CTX_free(k); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// "{what}: {OpenSSL's reason}", clearing the thread's error queue.
std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  return text;
}

// A DH key of the 1024-bit MODP group (generator 2) from its parameters and,
// for the service's half, its public value.
Key group_key(const BIGNUM* public_value) {
  Key none(nullptr, EVP_PKEY_free);
  Bn p(BN_get_rfc2409_prime_1024(nullptr));
  Bn g(BN_new());
  std::unique_ptr<OSSL_PARAM_BLD, BuildFree> build(OSSL_PARAM_BLD_new());
  if (!p || !g || !build || !BN_set_word(g.get(), 2)) return none;
  if (!OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
      (public_value && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, public_value))) {
    return none;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, public_value ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS, params.get()) <=
          0) {
    return none;
  }
  return Key(key, EVP_PKEY_free);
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
  if (EVP_PKEY_get_bn_param(own, OSSL_PKEY_PARAM_PUB_KEY, &pub) <= 0) return Err{openssl_error("DH public value")};
  Bn pub_owner(pub);
  cipher.public_key_.resize(static_cast<size_t>(BN_num_bytes(pub)));
  BN_bn2bin(pub, cipher.public_key_.data());
  return cipher;
}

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
  if (service_public.empty() || service_public.size() > kGroupBytes) {
    return Err{"the service's public value has " + std::to_string(service_public.size()) + " bytes"};
  }
  Bn value(BN_bin2bn(service_public.data(), static_cast<int>(service_public.size()), nullptr));
  Key peer = value ? group_key(value.get()) : Key(nullptr, EVP_PKEY_free);
  if (!peer) return Err{openssl_error("the service's public value")};

  // The shared value is padded to the group's size: both ends feed all 128
  // bytes to the key derivation, leading zeros included.
  std::array<uint8_t, kGroupBytes> shared{};
  size_t shared_len = shared.size();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &shared_len) <= 0 || shared_len != kGroupBytes) {
    OPENSSL_cleanse(shared.data(), shared.size());
    return Err{openssl_error("DH agreement")};
  }

  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
      OSSL_PARAM_construct_end(),
  };
  bool derived = kctx && EVP_KDF_derive(kctx.get(), key_.data(), key_.size(), params) > 0;
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!derived) return Err{openssl_error("HKDF")};
  agreed_ = true;
  return {};
}

Result<SealedSecret> SessionCipher::seal(std::span<const uint8_t> plain) const {
  if (!agreed_) return Err{"no session key"};
  SealedSecret sealed;
  sealed.iv.resize(kBlock);
  if (RAND_bytes(sealed.iv.data(), kBlock) != 1) return Err{openssl_error("random IV")};
  sealed.ciphertext.resize(plain.size() + kBlock);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key_.data(), sealed.iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.ciphertext.data() + len, &tail) != 1) {
    return Err{openssl_error("AES encryption")};
  }
  sealed.ciphertext.resize(static_cast<size_t>(len + tail));
  return sealed;
}

Result<std::vector<uint8_t>> SessionCipher::open(std::span<const uint8_t> iv,
                                                 std::span<const uint8_t> ciphertext) const {
  if (!agreed_) return Err{"no session key"};
  if (iv.size() != kBlock) return Err{"the secret's IV has " + std::to_string(iv.size()) + " bytes"};
  std::vector<uint8_t> plain(ciphertext.size() + kBlock);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key_.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Err{openssl_error("AES decryption")};
  }
  OPENSSL_cleanse(plain.data() + len + tail, plain.size() - static_cast<size_t>(len + tail));
  plain.resize(static_cast<size_t>(len + tail));
  return plain;
}

}  // namespace korvane::keystore
