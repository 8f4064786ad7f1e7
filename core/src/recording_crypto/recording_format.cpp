// The pieces of the recording format shared by its writer and its reader.
#include <algorithm>

#include "recording_crypto/recording_internal.h"
#include "util/big_endian.h"

namespace korvane::recording_crypto {

namespace {
constexpr std::string_view kMagic = "KORVREC1";
}  // namespace

Result<crypto::AesGcmKey> aead_key(std::span<const uint8_t> key) {
  // The length is checked before the key is built, so a key of the wrong size gets its own
  // message.
  if (key.size() != crypto::kGcmKeySize) return Err{std::string("recording key must be 32 bytes")};
  auto aes = crypto::AesGcmKey::create(key);
  if (!aes) return Err{std::string("invalid recording key")};
  return std::move(*aes);
}

bool has_magic(std::span<const uint8_t> bytes) {
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

Result<NonceBase> parse_header(std::span<const uint8_t> header) {
  if (header.size() < kHeaderSize || !has_magic(header)) return Err{std::string("not a KORVREC1 header")};
  NonceBase base;
  // The nonce base is the 8 bytes right after the 8-byte magic, filling the 16-byte header.
  std::copy_n(header.begin() + kMagic.size(), base.size(), base.begin());
  return base;
}

// Index 1 gives the 8 base bytes followed by 00 00 00 01, so each frame of one recording gets its
// own nonce.
std::array<uint8_t, 12> frame_nonce(const NonceBase& base, uint32_t index) {
  std::array<uint8_t, 12> nonce;
  std::copy(base.begin(), base.end(), nonce.begin());
  put_be32(nonce.data() + base.size(), index);
  return nonce;
}

// Bytes 0 to 7 hold the magic, 8 to 11 the index and 12 the final flag. A frame therefore opens
// only at its own position and with its own flag.
std::array<uint8_t, 13> frame_aad(uint32_t index, bool final) {
  std::array<uint8_t, 13> aad;
  std::copy(kMagic.begin(), kMagic.end(), aad.begin());
  put_be32(aad.data() + kMagic.size(), index);
  aad[12] = final ? 1 : 0;
  return aad;
}

// Builds the magic followed by the base, the layout that parse_header reads back.
Bytes header_bytes(const NonceBase& base) {
  Bytes header(kMagic);
  header.append(base);
  return header;
}

}  // namespace korvane::recording_crypto
