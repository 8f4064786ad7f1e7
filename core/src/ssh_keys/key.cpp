/*
 * Converts between OpenSSL EVP_PKEY keys and the SSH wire forms of Ed25519, RSA, DSA and ECDSA
 * keys on three NIST curves: algorithm names, public key blobs, one-line public keys with
 * comments, SHA-256 fingerprints, and the private fields of OpenSSH key files. The readers take
 * fields from a WireReader in the file's order, build the key through an OSSL_PARAM builder, and
 * refuse keys whose halves do not agree. The writers emit the same fields in the same order the
 * readers take them, so a written key reads back. check_agent_key applies stricter tests to keys
 * that arrive from elsewhere.
 */
#include "ssh_keys/key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <vector>

#include "crypto/base64.h"

namespace korvane::ssh_keys {

namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::string_view kRsa = "ssh-rsa";
constexpr std::string_view kDsa = "ssh-dss";
constexpr std::string_view kEcdsaPrefix = "ecdsa-sha2-";
// Both an Ed25519 public key and its seed are 32 bytes; the private field holds the seed followed
// by the public key, 64 bytes.
constexpr size_t kEd25519Size = 32;

struct Curve {
  std::string_view ssh_id;  // the part after "ecdsa-sha2-", also the curve field of blobs
  const char* group;        // OpenSSL's group name
  int nid;
  // Bytes per coordinate: the 521-bit curve rounds up to 66.
  int field_bytes;
};

constexpr Curve kCurves[] = {
    {"nistp256", "prime256v1", NID_X9_62_prime256v1, 32},
    {"nistp384", "secp384r1", NID_secp384r1, 48},
    {"nistp521", "secp521r1", NID_secp521r1, 66},
};

// RSA keys may be named after one of their signature algorithms.
bool is_rsa_name(std::string_view name) { return name == kRsa || name == "rsa-sha2-256" || name == "rsa-sha2-512"; }

const Curve* curve_by_algorithm(std::string_view algorithm) {
  if (!algorithm.starts_with(kEcdsaPrefix)) return nullptr;
  for (const auto& c : kCurves) {
    // Only the part after the prefix is compared: "ecdsa-sha2-nistp384" matches the second entry.
    if (algorithm.substr(kEcdsaPrefix.size()) == c.ssh_id) return &c;
  }
  return nullptr;
}

std::string group_name(const EVP_PKEY* key) {
  char name[80] = {};
  size_t len = 0;
  // A group name that does not fit the 80-byte buffer makes the call fail, and the empty name then
  // matches no curve.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return {};
  return std::string(name, len);
}

const Curve* curve_of(const EVP_PKEY* key) {
  std::string name = group_name(key);
  int nid = OBJ_sn2nid(name.c_str());
  // The group name may arrive as a NIST name such as "P-256", which OBJ_sn2nid does not know.
  if (nid == NID_undef) nid = EC_curve_nist2nid(name.c_str());
  for (const auto& c : kCurves) {
    if (c.nid == nid) return &c;
  }
  return nullptr;
}

// The public point of an EC key, uncompressed (0x04, X, Y), as SSH sends it.
Result<Bytes> ec_point(const EVP_PKEY* key, const Curve& curve) {
  Bignum x = key_bn(key, OSSL_PKEY_PARAM_EC_PUB_X);
  Bignum y = key_bn(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!x || !y) return Err(take_openssl_errors("the EC key has no public point"));
  // For P-256 this is 1 + 2 × 32 = 65 bytes. BN_bn2binpad left-pads each coordinate with zeros and
  // fails when it needs more than field_bytes.
  Bytes point(1 + 2 * static_cast<size_t>(curve.field_bytes));
  point[0] = 0x04;
  if (BN_bn2binpad(x.get(), point.data() + 1, curve.field_bytes) < 0 ||
      BN_bn2binpad(y.get(), point.data() + 1 + curve.field_bytes, curve.field_bytes) < 0) {
    return Err("the EC public point does not fit its curve");
  }
  return point;
}

Result<Bytes> raw_ed25519(const EVP_PKEY* key, bool private_half) {
  Bytes out(kEd25519Size);
  // len goes in as the buffer's capacity and comes out as the length written, which must be
  // exactly 32.
  size_t len = out.size();
  int ok = private_half ? EVP_PKEY_get_raw_private_key(key, out.data(), &len)
                        : EVP_PKEY_get_raw_public_key(key, out.data(), &len);
  if (ok != 1 || len != kEd25519Size) return Err(take_openssl_errors("cannot read the Ed25519 key"));
  return out;
}

// Writes the named BIGNUM parameters of a key as mpints, in order.
Result<void> write_bns(WireWriter& out, const EVP_PKEY* key, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    Bignum bn = key_bn(key, name);
    if (!bn) return Err(std::string("the key lacks its ") + name + " value");
    out.mpint(bn.get());
  }
  return {};
}

// Reads `count` mpints; false when one is missing or negative.
bool read_bns(WireReader& in, std::vector<Bignum>& out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Each BIGNUM is wrapped at once so it is freed on any return; on failure the vector keeps
    // those already read.
    BIGNUM* bn = in.mpint();
    if (!bn) return false;
    out.emplace_back(bn);
  }
  return true;
}

// Builds a key pair of OpenSSL key type `type` from parameters.
Result<EvpPkey> key_from_params(const char* type, OSSL_PARAM_BLD* builder) {
  Params params(OSSL_PARAM_BLD_to_param(builder));
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Err(take_openssl_errors("invalid key values"));
  }
  return EvpPkey(raw);
}

// Refuses a key whose public half does not belong to its private half, as a
// damaged file would give.
Result<EvpPkey> checked(Result<EvpPkey> key) {
  if (!key) return key;
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    take_openssl_errors("");
    return Err("invalid key: the public and private halves do not match");
  }
  return key;
}

Result<EvpPkey> read_ed25519(WireReader& in) {
  auto pub = in.string();
  auto priv = in.string();
  // The private field is the seed followed by a copy of the public key, hence twice the public
  // size.
  if (!pub || !priv || pub->size() != kEd25519Size || priv->size() != 2 * kEd25519Size) {
    return Err("invalid key: malformed Ed25519 fields");
  }
  // The copy at the end of the private field must equal the public field.
  if (std::memcmp(priv->data() + kEd25519Size, pub->data(), kEd25519Size) != 0) {
    return Err("invalid key: the public and private halves do not match");
  }
  // Only the seed is used; the public key OpenSSL derives from it is compared again, which refuses
  // a file whose two public copies agree with each other but not with the seed.
  EvpPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv->data(), kEd25519Size));
  if (!key) return Err(take_openssl_errors("invalid Ed25519 key"));
  auto derived = raw_ed25519(key.get(), false);
  if (!derived || std::memcmp(derived->data(), pub->data(), kEd25519Size) != 0) {
    return Err("invalid key: the public and private halves do not match");
  }
  return key;
}

Result<EvpPkey> read_rsa(WireReader& in) {
  // The file's field order: n, e, d, iqmp, p, q.
  std::vector<Bignum> v;  // n, e, d, iqmp, p, q
  if (!read_bns(in, v, 6)) return Err("invalid key: malformed RSA fields");
  const BIGNUM *n = v[0].get(), *e = v[1].get(), *d = v[2].get(), *iqmp = v[3].get(), *p = v[4].get(),
               *q = v[5].get();
  BnCtx bn_ctx(BN_CTX_new());
  Bignum product(BN_new()), p1(BN_new()), q1(BN_new()), dmp1(BN_new()), dmq1(BN_new());
  if (!bn_ctx || !product || !p1 || !q1 || !dmp1 || !dmq1) return Err("out of memory");
  // Zero primes are refused before multiplying; p × q must equal n exactly.
  if (BN_is_zero(p) || BN_is_zero(q) || !BN_mul(product.get(), p, q, bn_ctx.get()) || BN_cmp(product.get(), n) != 0) {
    return Err("invalid key: the RSA primes do not give the modulus");
  }
  // The file leaves out the CRT exponents; OpenSSL signs faster with them.
  if (!BN_sub(p1.get(), p, BN_value_one()) || !BN_sub(q1.get(), q, BN_value_one()) ||
      !BN_mod(dmp1.get(), d, p1.get(), bn_ctx.get()) || !BN_mod(dmq1.get(), d, q1.get(), bn_ctx.get())) {
    return Err(take_openssl_errors("invalid RSA key"));
  }
  ParamBuilder b(OSSL_PARAM_BLD_new());
  if (!b || !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_E, e) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_D, d) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp)) {
    return Err("out of memory");
  }
  return key_from_params("RSA", b.get());
}

Result<EvpPkey> read_ecdsa(WireReader& in, const Curve& curve) {
  auto id = in.text();
  auto point = in.string();
  BIGNUM* raw_d = in.mpint();
  // d is owned from here, so the early returns below free it.
  Bignum d(raw_d);
  if (!id || !point || !d) return Err("invalid key: malformed ECDSA fields");
  // The curve field must name the key type's own curve: "ecdsa-sha2-nistp256" with "nistp384" is
  // refused.
  if (*id != curve.ssh_id) return Err("invalid key: the curve " + std::string(*id) + " does not match the key type");
  ParamBuilder b(OSSL_PARAM_BLD_new());
  if (!b || !OSSL_PARAM_BLD_push_utf8_string(b.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(b.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size()) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) {
    return Err("out of memory");
  }
  return checked(key_from_params("EC", b.get()));
}

Result<EvpPkey> read_dsa(WireReader& in) {
  // The file's field order: p, q, g, y (public), x (private).
  std::vector<Bignum> v;  // p, q, g, y, x
  if (!read_bns(in, v, 5)) return Err("invalid key: malformed DSA fields");
  ParamBuilder b(OSSL_PARAM_BLD_new());
  if (!b || !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_FFC_P, v[0].get()) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_FFC_Q, v[1].get()) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_FFC_G, v[2].get()) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_PUB_KEY, v[3].get()) ||
      !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_PRIV_KEY, v[4].get())) {
    return Err("out of memory");
  }
  return checked(key_from_params("DSA", b.get()));
}

}  // namespace

Result<std::string> ssh_algorithm(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      return std::string(kEd25519);
    case EVP_PKEY_RSA:
      // An RSA key always gets "ssh-rsa", whatever signature algorithm it is later used with.
      return std::string(kRsa);
    case EVP_PKEY_DSA:
      return std::string(kDsa);
    case EVP_PKEY_EC:
      if (const Curve* c = curve_of(key)) return std::string(kEcdsaPrefix) + std::string(c->ssh_id);
      return Err("unsupported elliptic curve: " + group_name(key));
    default: {
      const char* name = EVP_PKEY_get0_type_name(key);
      return Err(std::string("unsupported key type: ") + (name ? name : "unknown"));
    }
  }
}

Result<Bytes> public_blob(const EVP_PKEY* key, std::string_view algorithm) {
  WireWriter out;
  // The blob starts with algorithm exactly as passed, so an RSA key blob named "rsa-sha2-512"
  // carries that name.
  out.text(algorithm);
  if (algorithm == kEd25519) {
    auto pub = raw_ed25519(key, false);
    if (!pub) return Err(pub.error());
    out.string(pub->span());
  } else if (is_rsa_name(algorithm)) {
    // The public RSA blob puts e before n, unlike the private fields.
    if (auto r = write_bns(out, key, {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_N}); !r) return Err(r.error());
  } else if (const Curve* c = curve_by_algorithm(algorithm)) {
    auto point = ec_point(key, *c);
    if (!point) return Err(point.error());
    // The curve name is repeated inside the blob after the full algorithm name.
    out.text(c->ssh_id);
    out.string(point->span());
  } else if (algorithm == kDsa) {
    // The public DSA blob has p, q, g and y, with no private value.
    if (auto r = write_bns(out, key,
                           {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY});
        !r) {
      return Err(r.error());
    }
  } else {
    return Err("unknown key type: " + std::string(algorithm));
  }
  return out.take();
}

Result<PublicKey> parse_public_blob(std::span<const uint8_t> blob) {
  WireReader in(blob);
  auto name = in.text();
  if (!name) return Err("invalid public key: no key type");
  std::vector<Bignum> bns;
  bool ok = false;
  if (*name == kEd25519) {
    auto pub = in.string();
    ok = pub && pub->size() == kEd25519Size;
  } else if (*name == kRsa) {
    // Only "ssh-rsa" is taken here; the rsa-sha2 names fall through to the unknown case.
    ok = read_bns(in, bns, 2);
  } else if (*name == kDsa) {
    ok = read_bns(in, bns, 4);
  } else if (const Curve* c = curve_by_algorithm(*name)) {
    auto id = in.text();
    auto point = in.string();
    // Only an uncompressed point of the right length is taken: 65, 97 or 133 bytes starting with
    // 0x04.
    ok = id && *id == c->ssh_id && point && point->size() == 1 + 2 * static_cast<size_t>(c->field_bytes) &&
         (*point)[0] == 0x04;
  } else {
    return Err("unknown key type: " + std::string(*name));
  }
  // Bytes left after the expected fields also make the blob malformed.
  if (!ok || !in.at_end()) return Err("invalid public key: malformed " + std::string(*name) + " blob");
  // The key keeps the whole blob as given, with an empty comment.
  return PublicKey{std::string(*name), Bytes(blob), {}};
}

std::string public_key_line(const PublicKey& key) {
  std::string line = key.algorithm + " " + crypto::base64_encode(key.blob.span());
  if (!key.comment.empty()) line += " " + key.comment;
  return line;
}

std::optional<PublicKey> parse_public_key_line(std::string_view line) {
  constexpr std::string_view kSpace = " \t\r\n";
  // Skips leading whitespace, returns the run up to the next whitespace and leaves rest just after
  // it; only whitespace left gives an empty field.
  auto next_field = [&](std::string_view& rest) {
    size_t start = rest.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return std::string_view{};
    rest.remove_prefix(start);
    size_t end = std::min(rest.find_first_of(kSpace), rest.size());
    auto field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
  };
  std::string_view rest = line;
  auto name = next_field(rest);
  auto body = next_field(rest);
  if (name.empty() || body.empty()) return std::nullopt;
  auto blob = crypto::base64_decode(body);
  if (!blob) return std::nullopt;
  auto key = parse_public_blob(blob->span());
  // The text name must match the name inside the blob: "ssh-rsa" in front of an Ed25519 blob is
  // refused.
  if (!key || key->algorithm != name) return std::nullopt;
  size_t c0 = rest.find_first_not_of(kSpace);
  size_t c1 = rest.find_last_not_of(kSpace);
  // The comment is all that follows the key, trimmed at both ends with inner spaces kept: "  my
  // laptop \n" gives "my laptop".
  if (c0 != std::string_view::npos) key->comment = std::string(rest.substr(c0, c1 - c0 + 1));
  return std::move(key).value();
}

std::string key_fingerprint(std::span<const uint8_t> blob) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(blob.data(), blob.size(), digest.data());
  // A 32-byte digest gives 44 base64 characters ending in one '='; stripping the padding leaves
  // 43.
  std::string text = crypto::base64_encode(digest);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

Result<EvpPkey, KeyError> read_private_fields(WireReader& in, std::string_view algorithm) {
  // Fields of a known kind that do not make a key are a damaged file.
  auto fields = [](Result<EvpPkey> key) -> Result<EvpPkey, KeyError> {
    // A failing reader for a known type becomes malformed, while an unknown name below becomes
    // unsupported, so callers can tell a damaged file from an unhandled type.
    if (!key) return Err(KeyError::malformed(std::move(key).error()));
    return std::move(key).value();
  };
  if (algorithm == kEd25519) return fields(read_ed25519(in));
  if (is_rsa_name(algorithm)) return fields(read_rsa(in));
  if (const Curve* c = curve_by_algorithm(algorithm)) return fields(read_ecdsa(in, *c));
  if (algorithm == kDsa) return fields(read_dsa(in));
  return Err(KeyError::unsupported("unknown key type: " + std::string(algorithm)));
}

Result<void> check_agent_key(const EVP_PKEY* key) {
  constexpr int kMinRsaBits = 1024;
  // The context constructor takes a non-const key, hence the cast.
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
  if (!ctx) return Err("out of memory");
  if (EVP_PKEY_is_a(key, "RSA")) {
    // EVP_PKEY_get_bits gives the modulus size: a 768-bit key stops here before any further check.
    if (EVP_PKEY_get_bits(key) < kMinRsaBits) return Err(fmt::format("RSA keys of fewer than {} bits are refused", kMinRsaBits));
    // For RSA this is the full check: e odd and above 1, p and q prime,
    // n = pq, d the inverse of e, and the CRT values.
    if (EVP_PKEY_pairwise_check(ctx.get()) != 1) {
      take_openssl_errors("");
      return Err("invalid key: inconsistent RSA values");
    }
  } else if (EVP_PKEY_is_a(key, "EC")) {
    // Keys that are neither RSA nor EC, such as Ed25519 and DSA, get no check here.
    if (EVP_PKEY_check(ctx.get()) != 1) {
      take_openssl_errors("");
      return Err("invalid key: the point or scalar does not fit the curve");
    }
  }
  return {};
}

Result<void> write_private_fields(WireWriter& out, const PrivateKey& key) {
  const EVP_PKEY* k = key.pkey.get();
  if (key.algorithm == kEd25519) {
    auto pub = raw_ed25519(k, false);
    auto seed = raw_ed25519(k, true);
    if (!pub) return Err(pub.error());
    if (!seed) return Err(seed.error());
    // seed followed by public is the layout read_ed25519 expects; both buffers holding the seed
    // are wiped after use.
    Bytes both = *seed;
    both.append(pub->span());
    out.string(pub->span());
    out.string(both.span());
    OPENSSL_cleanse(both.data(), both.size());
    OPENSSL_cleanse(seed->data(), seed->size());
    return {};
  }
  if (is_rsa_name(key.algorithm)) {
    // The same order read_rsa takes: n, e, d, iqmp, p, q; the CRT exponents are not written.
    return write_bns(out, k,
                     {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                      OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2});
  }
  if (const Curve* c = curve_by_algorithm(key.algorithm)) {
    auto point = ec_point(k, *c);
    if (!point) return Err(point.error());
    // Curve name, point, then the private scalar, as read_ecdsa reads them.
    out.text(c->ssh_id);
    out.string(point->span());
    return write_bns(out, k, {OSSL_PKEY_PARAM_PRIV_KEY});
  }
  if (key.algorithm == kDsa) {
    // The same order read_dsa takes: p, q, g, y, x.
    return write_bns(out, k,
                     {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY,
                      OSSL_PKEY_PARAM_PRIV_KEY});
  }
  return Err("unknown key type: " + key.algorithm);
}

}  // namespace korvane::ssh_keys
