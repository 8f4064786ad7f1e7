/*
 * Writes and checks stored password hashes: hash_password joins the count, a fresh 16-byte salt
 * and the 32-byte PBKDF2 output, the last two in base64, with '$'. verify_password parses either
 * stored form, re-derives as many bytes as the stored hash holds and compares them in constant
 * time.
 */
#include "crypto/password_hash.h"

#include <openssl/crypto.h>

#include <charconv>
#include <stdexcept>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key_derivation.h"
#include "crypto/random.h"

namespace korvane::crypto {

namespace {

constexpr size_t kHashSaltSize = 16;
constexpr size_t kHashSize = 32;

// Empty fields are kept, so "a$$b" splits into three parts with an empty middle, and a text with
// no '$' gives one part.
std::vector<std::string_view> split_dollar(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t pos; (pos = text.find('$', start)) != std::string_view::npos; start = pos + 1) {
    parts.push_back(text.substr(start, pos - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A count that does not read as an unsigned 32-bit decimal falls back to
// the older default rather than failing.
uint32_t read_count(std::string_view text) {
  uint32_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size()) return kLegacyIterations;
  return count;
}

}  // namespace

std::string hash_password(std::string_view password) {
  uint8_t salt[kHashSaltSize];
  if (!fill_random(salt)) throw std::runtime_error("Failed to generate salt");
  uint8_t hash[kHashSize];
  pbkdf2_sha256(password, salt, kIterations, hash);
  // The count is written from kIterations, so a later change of that constant still leaves older
  // texts verifiable from their own first field.
  return std::to_string(kIterations) + "$" + base64_encode(salt) + "$" + base64_encode(hash);
}

bool verify_password(std::string_view password, std::string_view stored) {
  auto parts = split_dollar(stored);
  uint32_t count;
  std::string_view salt_text, hash_text;
  if (parts.size() == 2) {
    count = kLegacyIterations;
    salt_text = parts[0];
    hash_text = parts[1];
  } else if (parts.size() == 3) {
    count = read_count(parts[0]);
    salt_text = parts[1];
    hash_text = parts[2];
  } else {
    return false;
  }
  auto salt = base64_decode(salt_text);
  auto expected = base64_decode(hash_text);
  // A zero count is refused because pbkdf2_sha256 requires a positive one. An empty stored hash
  // would compare zero bytes and accept any password.
  if (!salt || !expected || count == 0 || expected->empty()) return false;
  Bytes actual(expected->size());
  pbkdf2_sha256(password, salt->span(), count, {actual.data(), actual.size()});
  return CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
}

}  // namespace korvane::crypto
