/*
 * Signs data with a private key and frames the result as an SSH signature: the signature
 * algorithm's name as a string, then the algorithm's blob as a string. Each key type goes through
 * OpenSSL's one-shot digest signing. ECDSA and DSA results come back as DER and are turned into
 * their SSH blob forms before framing.
 */
#include "ssh_keys/signature.h"

#include <openssl/dsa.h>
#include <openssl/ecdsa.h>

#include <string_view>

namespace korvane::ssh_keys {

namespace {

Result<Bytes> digest_sign(const EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> data) {
  EvpMdCtx ctx(EVP_MD_CTX_new());
  // The first EVP_DigestSign call only reports the largest possible size. The second writes the
  // signature and sets len to the real length, which can be shorter for DER ECDSA and DSA, hence
  // the resize.
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, const_cast<EVP_PKEY*>(key)) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    return Err{take_openssl_errors("signing failed")};
  }
  Bytes out(len);
  if (EVP_DigestSign(ctx.get(), out.data(), &len, data.data(), data.size()) != 1) {
    return Err{take_openssl_errors("signing failed")};
  }
  out.resize(len);
  return out;
}

// DER (r, s) pairs as the two SSH forms: ECDSA's two mpints, DSA's fixed
// 20-byte halves.
Result<Bytes> ecdsa_blob(const Bytes& der) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return Err{take_openssl_errors("bad ECDSA signature")};
  WireWriter out;
  out.mpint(ECDSA_SIG_get0_r(sig));
  out.mpint(ECDSA_SIG_get0_s(sig));
  ECDSA_SIG_free(sig);
  return out.take();
}

Result<Bytes> dsa_blob(const Bytes& der) {
  const unsigned char* p = der.data();
  DSA_SIG* sig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return Err{take_openssl_errors("bad DSA signature")};
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  DSA_SIG_get0(sig, &r, &s);
  Bytes out(40);
  // BN_bn2binpad left-pads each half with zeros to exactly 20 bytes and returns -1 when the number
  // needs more. So a 19-byte r gets one leading zero, and anything over 160 bits fails.
  bool fits = BN_bn2binpad(r, out.data(), 20) == 20 && BN_bn2binpad(s, out.data() + 20, 20) == 20;
  DSA_SIG_free(sig);
  if (!fits) return Err{"DSA signature does not fit 160 bits"};
  return out;
}

}  // namespace

Result<Bytes> sign(const PrivateKey& key, std::span<const uint8_t> data, uint32_t flags) {
  std::string_view alg = key.algorithm;
  std::string_view name = alg;
  Result<Bytes> raw = Err{"unsupported key type " + key.algorithm};
  if (alg == "ssh-ed25519") {
    // Ed25519 takes no separate digest: OpenSSL requires a null md for EdDSA, which hashes
    // internally.
    raw = digest_sign(key.pkey.get(), nullptr, data);
  } else if (alg == "ssh-rsa") {
    const EVP_MD* md = EVP_sha1();
    // SHA-512 wins when both flags are set. Only RSA changes the name written out; every other key
    // signs under its own algorithm name.
    if (flags & kRsaSha2_512) {
      md = EVP_sha512();
      name = "rsa-sha2-512";
    } else if (flags & kRsaSha2_256) {
      md = EVP_sha256();
      name = "rsa-sha2-256";
    }
    raw = digest_sign(key.pkey.get(), md, data);
  } else if (alg.starts_with("ecdsa-sha2-nistp")) {
    // The hash follows the curve suffix; any suffix other than 256 or 384 gets SHA-512.
    const EVP_MD* md = alg.ends_with("256") ? EVP_sha256() : alg.ends_with("384") ? EVP_sha384() : EVP_sha512();
    auto der = digest_sign(key.pkey.get(), md, data);
    raw = der.ok() ? ecdsa_blob(*der) : std::move(der);
  } else if (alg == "ssh-dss") {
    auto der = digest_sign(key.pkey.get(), EVP_sha1(), data);
    raw = der.ok() ? dsa_blob(*der) : std::move(der);
  }
  if (!raw.ok()) return raw;
  WireWriter out;
  out.text(name);
  out.string(raw->span());
  return out.take();
}

}  // namespace korvane::ssh_keys
