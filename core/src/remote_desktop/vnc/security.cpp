/*
 * Handles the sign-in steps of the RFB handshake that need no I/O: parsing the server's version,
 * picking a security type from those offered given which credentials exist, and computing the
 * answers for VNC authentication and the Mac sign-in. DES runs in a private OpenSSL library
 * context with the legacy provider; AES, MD5 and the bignum work use the default context. Every
 * error text starts with its bracketed class word.
 */
#include "remote_desktop/vnc/security.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "crypto/random.h"
#include "text_helpers.h"

namespace korvane::remote_desktop::vnc {

namespace {

constexpr const char* kPasswordRequired = "[password-required] this VNC server asks for a password";
constexpr const char* kUserRequired = "[user-required] this Mac asks for its user name and password";

bool offers(std::span<const uint8_t> offered, uint8_t type) {
  return std::find(offered.begin(), offered.end(), type) != offered.end();
}

std::string unsupported(std::span<const uint8_t> offered) {
  std::string names;
  for (uint8_t type : offered) {
    if (!names.empty()) names += ", ";
    names += security_type_name(type);
  }
  return fmt::format(
      "[protocol] the VNC server only offers sign-in methods this app does not support ({}) \u2014 allow plain VNC "
      "password authentication on the server",
      names);
}

// Any non-digit, a space included, gives none, and no digits at all give 0. Example: "008" gives
// 8.
std::optional<unsigned> decimal(std::span<const uint8_t> digits) {
  unsigned value = 0;
  for (uint8_t c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// DES lives in OpenSSL 3's legacy provider, loaded once into a library
// context of its own so that the process's default context is untouched.
OSSL_LIB_CTX* legacy_context() {
  // This is a function-local static, so the context is built on the first call only. If either
  // provider fails to load, the context is freed, and this call and every later call return null.
  static OSSL_LIB_CTX* context = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx && (!OSSL_PROVIDER_load(ctx, "legacy") || !OSSL_PROVIDER_load(ctx, "default"))) {
      OSSL_LIB_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  return context;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using Cipher = std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)>;
using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using BnCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// ECB over whole blocks, no padding.
bool ecb_encrypt(OSSL_LIB_CTX* library, const char* name, std::span<const uint8_t> key,
                 std::span<const uint8_t> in, uint8_t* out) {
  // Returns true only if every step succeeded and all input came out of the single update. With
  // padding off no final call is needed, because callers pass whole blocks: 16 bytes for DES and
  // 128 for AES.
  Cipher cipher(EVP_CIPHER_fetch(library, name, nullptr), EVP_CIPHER_free);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  return cipher && ctx && EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.size())) == 1 &&
         n == static_cast<int>(in.size());
}

Bignum bignum(std::span<const uint8_t> bytes) {
  return Bignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_clear_free);
}

// Big-endian, left-padded with zeros to `length`; a longer value is kept whole.
Bytes padded(const BIGNUM* n, size_t length) {
  // Example: a 3-byte value padded to 5 bytes lands at offset 2, after two zero bytes.
  size_t size = static_cast<size_t>(BN_num_bytes(n));
  Bytes out(std::max(size, length));
  BN_bn2bin(n, out.data() + (out.size() - size));
  return out;
}

}  // namespace

std::string_view Version::reply() const {
  static constexpr std::string_view kReplies[] = {"RFB 003.003\n", "RFB 003.007\n", "RFB 003.008\n"};
  return kReplies[index];
}

// Example: "RFB 003.008\n" gives 3.8 and index 2. Any minor below 7 is answered as 3.3 and any
// above 8 as 3.8, so 3.5 gets index 0 and 3.889 gets index 2. Major 4 is refused.
Result<Version> read_version(std::span<const uint8_t, 12> text) {
  constexpr const char* kNotVnc = "[protocol] the server on that port does not speak VNC";
  std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  if (utf8_error(view) || !view.starts_with("RFB ") || view.back() != '\n' || view[7] != '.') return Err{kNotVnc};
  auto major = decimal(text.subspan(4, 3));
  auto minor = decimal(text.subspan(8, 3));
  if (!major || !minor) return Err{kNotVnc};
  if (*major != 3) return Err{fmt::format("[protocol] unsupported VNC protocol version {}.{}", *major, *minor)};
  return Version{*major, *minor, *minor < 7 ? 0 : *minor == 7 ? 1 : 2};
}

std::string security_type_name(uint8_t type) {
  switch (type) {
    case 5:
    case 6: return "RealVNC RA2";
    case 13:
    case 129:
    case 130:
    case 131:
    case 132:
    case 133:
    case 134: return "Unix login";
    case 18: return "TLS";
    case 19: return "VeNCrypt";
    case 30:
    case 35: return "Apple Remote Desktop";
    default: return fmt::format("type {}", type);
  }
}

// None wins whenever it is offered, whether or not credentials exist. With a password, the Mac
// sign-in is chosen only when a user name is also present; next comes VNC authentication, then
// Tight. Example: {30, 2} with a password and no user name picks 2, while {30} alone asks for the
// user name. Without a password, the error names what is missing.
Result<uint8_t> choose_security(std::span<const uint8_t> offered, bool has_user, bool has_password) {
  if (offers(offered, kNone)) return uint8_t{kNone};
  const bool vnc = offers(offered, kVncAuth), tight = offers(offered, kTight),
             mac = offers(offered, kAppleRemoteDesktop);
  if (has_password) {
    if (has_user && mac) return uint8_t{kAppleRemoteDesktop};
    if (vnc) return uint8_t{kVncAuth};
    if (tight) return uint8_t{kTight};
    if (!has_user && mac) return Err{kUserRequired};
    return Err{unsupported(offered)};
  }
  if (vnc || tight) return Err{kPasswordRequired};
  if (mac) return Err{kUserRequired};
  return Err{unsupported(offered)};
}

Result<std::array<uint8_t, 16>> des_response(std::string_view password, std::span<const uint8_t, 16> challenge) {
  // The key is zero-filled, so shorter passwords are padded with zeros; bytes past the eighth are
  // ignored.
  std::array<uint8_t, 8> key{};
  std::memcpy(key.data(), password.data(), std::min<size_t>(password.size(), 8));
  for (uint8_t& b : key) {
    uint8_t reversed = 0;
    // Example: 0x01 becomes 0x80, and 'a' (0x61) becomes 0x86.
    for (int bit = 0; bit < 8; ++bit) reversed |= static_cast<uint8_t>(((b >> bit) & 1) << (7 - bit));
    b = reversed;
  }
  std::array<uint8_t, 16> out{};
  OSSL_LIB_CTX* library = legacy_context();
  if (!library || !ecb_encrypt(library, "DES-ECB", key, challenge, out.data()))
    return Err{"[protocol] VNC authentication is not available: DES is missing from OpenSSL"};
  return out;
}

Result<ArdAnswer> ard_answer(std::span<const uint8_t> generator, std::span<const uint8_t> prime,
                             std::span<const uint8_t> server_key, std::string_view username,
                             std::string_view password) {
  constexpr const char* kBadKey = "[protocol] the Mac sent an invalid sign-in key";
  constexpr const char* kFailed = "[protocol] the Mac sign-in could not be computed";
  // This is the prime's byte length; the shared secret and the public key are both padded to it.
  const size_t key_length = prime.size();
  Bignum g = bignum(generator), p = bignum(prime), y = bignum(server_key);
  BnCtx ctx(BN_CTX_new(), BN_CTX_free);
  if (!g || !p || !y || !ctx) return Err{kFailed};
  // Refuses an empty prime and the primes 0, 1 and 2.
  if (key_length == 0 || BN_cmp(p.get(), BN_value_one()) <= 0 || BN_is_word(p.get(), 2)) return Err{kBadKey};

  Bignum x(BN_new(), BN_clear_free), public_key(BN_new(), BN_clear_free), secret(BN_new(), BN_clear_free);
  // x is a fresh random exponent in [0, p); the public key is g^x mod p and the shared secret is
  // y^x mod p.
  if (!x || !public_key || !secret || BN_priv_rand_range(x.get(), p.get()) != 1 ||
      BN_mod_exp(public_key.get(), g.get(), x.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_exp(secret.get(), y.get(), x.get(), p.get(), ctx.get()) != 1)
    return Err{kFailed};

  // The MD5 of the padded secret is the 16-byte AES key, and the secret is wiped after hashing.
  Bytes shared = padded(secret.get(), key_length);
  std::array<uint8_t, 16> aes_key{};
  unsigned int digest_length = 0;
  if (EVP_Digest(shared.data(), shared.size(), aes_key.data(), &digest_length, EVP_md5(), nullptr) != 1)
    return Err{kFailed};
  OPENSSL_cleanse(shared.data(), shared.size());

  // A limit of 63 leaves room for each terminator in its 64-byte half.
  if (username.size() > 63 || password.size() > 63) return Err{"[auth] the user name or password is too long for this Mac"};
  std::array<uint8_t, 128> block{};
  // The block is filled with random bytes first, so the bytes after each terminator are random.
  // The user name goes at 0 and the password at 64, each followed by a zero byte.
  if (!crypto::fill_random(block)) return Err{kFailed};
  std::memcpy(block.data(), username.data(), username.size());
  block[username.size()] = 0;
  std::memcpy(block.data() + 64, password.data(), password.size());
  block[64 + password.size()] = 0;

  ArdAnswer answer{Bytes(128), padded(public_key.get(), key_length)};
  // A null library context selects the default one. The key and the plaintext are wiped before the
  // result is checked.
  bool sealed = ecb_encrypt(nullptr, "AES-128-ECB", aes_key, block, answer.credentials.data());
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(aes_key.data(), aes_key.size());
  if (!sealed) return Err{kFailed};
  return answer;
}

}  // namespace korvane::remote_desktop::vnc
