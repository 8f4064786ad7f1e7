#include "ssh_keys/bcrypt_pbkdf.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "ssh_keys/blowfish.h"

namespace korvane::ssh_keys {

namespace {

constexpr size_t kHashSize = 32;
constexpr size_t kSha512Size = 64;
using Sha512 = std::array<uint8_t, kSha512Size>;

Sha512 sha512(std::span<const uint8_t> data) {
  Sha512 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha512(), nullptr);
  return out;
}

// One bcrypt hash of the (already SHA-512-hashed) passphrase and salt: 64
// alternating rounds of the expensive schedule, then the fixed 32-byte text
// encrypted 64 times; the words come out little-endian.
std::array<uint8_t, kHashSize> bcrypt_hash(const Sha512& pass, const Sha512& salt) {
  Blowfish bf;
  bf.expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    bf.expand(salt);
    bf.expand(pass);
  }

  static constexpr char kText[] = "OxychromaticBlowfishSwatDynamite";
  std::array<uint32_t, 8> words{};
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t k = 0; k < 4; ++k) words[i] = (words[i] << 8) | static_cast<uint8_t>(kText[4 * i + k]);
  }
  for (int round = 0; round < 64; ++round) {
    for (size_t i = 0; i < words.size(); i += 2) bf.encrypt(words[i], words[i + 1]);
  }

  std::array<uint8_t, kHashSize> out{};
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
  }
  return out;
}

}  // namespace

bool bcrypt_pbkdf(std::string_view passphrase, std::span<const uint8_t> salt, uint32_t rounds,
                  std::span<uint8_t> out) {
  if (passphrase.empty() || salt.empty() || rounds == 0 || out.empty() || out.size() > kHashSize * kHashSize) {
    return false;
  }
  // Output bytes are spread across the blocks (byte i of block b goes to
  // i * stride + b) so that every block must be computed for any part of it.
  const size_t stride = (out.size() + kHashSize - 1) / kHashSize;
  const size_t per_block = (out.size() + stride - 1) / stride;

  const Sha512 pass = sha512({reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()});
  std::vector<uint8_t> counted(salt.begin(), salt.end());
  counted.resize(salt.size() + 4);

  size_t remaining = out.size();
  for (uint32_t block = 1; remaining > 0; ++block) {
    for (size_t k = 0; k < 4; ++k) counted[salt.size() + k] = static_cast<uint8_t>(block >> (24 - 8 * k));
    auto hash = bcrypt_hash(pass, sha512(counted));
    auto sum = hash;
    for (uint32_t r = 1; r < rounds; ++r) {
      hash = bcrypt_hash(pass, sha512(hash));
      for (size_t i = 0; i < sum.size(); ++i) sum[i] ^= hash[i];
    }
    size_t taken = 0;
    for (; taken < std::min(per_block, remaining); ++taken) {
      size_t dest = taken * stride + (block - 1);
      if (dest >= out.size()) break;
      out[dest] = sum[taken];
    }
    remaining -= taken;
  }
  return true;
}

}  // namespace korvane::ssh_keys
