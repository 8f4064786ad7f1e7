/*
 * Builds and reads X25519 backup keys as base64 text. generate_keypair draws 32 random secret
 * bytes, derives the public key and puts a fixed PKCS#8 header in front of the secret.
 * parse_private_key accepts that wrapped form or the bare 32 bytes, after trimming.
 * derive_wrap_key turns a shared secret into the key that wraps an archive's data key, using
 * HKDF-SHA256.
 */
#include "backup/keys.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/base64.h"
#include "crypto/random.h"
#include "text_helpers.h"

namespace korvane::backup {

namespace {

// PKCS#8 PrivateKeyInfo for X25519 up to the 32 secret bytes.
constexpr uint8_t kPkcs8Prefix[16] = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                      0x03, 0x2B, 0x65, 0x6E, 0x04, 0x22, 0x04, 0x20};
constexpr uint8_t kX25519Oid[5] = {0x06, 0x03, 0x2B, 0x65, 0x6E};
// An OCTET STRING of 0x22 (34) bytes that holds an OCTET STRING of 0x20 (32) bytes, which is the
// secret.
constexpr uint8_t kOctetStrings[4] = {0x04, 0x22, 0x04, 0x20};

// The format's fixed HKDF salt (18 bytes); writer and reader must agree.
constexpr std::string_view kWrapSalt = "korvane backup kek";
static_assert(kWrapSalt.size() == 18);

}  // namespace

Result<Bytes> decode_key_text(std::string_view s) {
  return crypto::base64_decode(ascii_trim(s));
}

Result<FfiBackupKeyPair> generate_keypair() {
  crypto::X25519Key secret;
  if (!crypto::fill_random(secret)) return Err{std::string("random number generator failed")};
  auto pub = crypto::x25519_public(secret);
  if (!pub) return Err{std::string("random number generator failed")};
  // The 16-byte prefix plus 32 secret bytes gives 48 bytes, which matches the outer SEQUENCE's
  // 2-byte header plus its stated 0x2E (46) content bytes.
  Bytes pkcs8(kPkcs8Prefix, sizeof kPkcs8Prefix);
  pkcs8.append(secret);
  return FfiBackupKeyPair{crypto::base64_encode(*pub), crypto::base64_encode(pkcs8.span())};
}

Result<crypto::X25519Key> parse_private_key(std::string_view text) {
  auto decoded = decode_key_text(text);
  if (!decoded) return Err{std::string("the backup key is not valid base64")};
  const Bytes& der = *decoded;
  crypto::X25519Key secret;
  // Exactly 32 decoded bytes are taken as a raw secret, while a 48-byte PKCS#8 text falls through
  // to the structural checks below.
  if (der.size() == secret.size()) {
    std::copy(der.begin(), der.end(), secret.begin());
    return secret;
  }
  const std::string not_x25519 = "the backup key is not an X25519 private key";
  if (der.empty() || der[0] != 0x30) return Err{not_x25519};
  // Only the first occurrence of the OID counts; the bytes between the SEQUENCE tag and the OID
  // are not checked.
  auto oid = std::search(der.begin(), der.end(), std::begin(kX25519Oid), std::end(kX25519Oid));
  if (oid == der.end()) return Err{not_x25519};
  const uint8_t* rest = oid + sizeof kX25519Oid;
  size_t left = static_cast<size_t>(der.end() - rest);
  // In the 48-byte form the OID sits at offset 7, so rest is at offset 12 and left is 36, exactly
  // 4 + 32. Any bytes after the secret are ignored.
  if (left < sizeof kOctetStrings + secret.size() || !std::equal(std::begin(kOctetStrings), std::end(kOctetStrings), rest)) {
    return Err{not_x25519};
  }
  std::copy_n(rest + sizeof kOctetStrings, secret.size(), secret.begin());
  return secret;
}

crypto::X25519Key derive_wrap_key(std::span<const uint8_t, 32> shared, std::span<const uint8_t, 32> epk,
                                  std::span<const uint8_t, 32> recipient) {
  // The ephemeral key fills the first 32 bytes and the recipient key the last 32; swapping them
  // gives a different wrap key.
  uint8_t info[64];
  std::copy(epk.begin(), epk.end(), info);
  std::copy(recipient.begin(), recipient.end(), info + 32);
  crypto::X25519Key key;
  auto salt = std::span(reinterpret_cast<const uint8_t*>(kWrapSalt.data()), kWrapSalt.size());
  // A failed HKDF throws, because the function returns a bare key with no error channel.
  if (!crypto::hkdf_sha256(salt, shared, info, key)) throw std::runtime_error("HKDF-SHA256 failed");
  return key;
}

}  // namespace korvane::backup
