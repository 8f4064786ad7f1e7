// Owning handles for the OpenSSL objects the key-file code uses, and the
// text of OpenSSL's error queue.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

namespace korvane::ssh_keys {

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using EvpPkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX_free>>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Freer<BN_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;

// The reasons in OpenSSL's error queue, oldest first, joined by "; "; the
// queue is emptied. `fallback` when the queue holds nothing.
std::string take_openssl_errors(const std::string& fallback);

// A parameter of a key as a new BIGNUM; null when the key has none.
Bignum key_bn(const EVP_PKEY* key, const char* name);

}  // namespace korvane::ssh_keys
