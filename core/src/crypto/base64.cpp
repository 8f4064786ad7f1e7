#include "crypto/base64.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <optional>

namespace korvane::crypto {

namespace {

bool in_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Value of an alphabet character, for the check that padding bits are zero.
unsigned sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// OpenSSL's block decoder skips surrounding white space and keeps the bits
// under the padding, so the text is checked against the strict grammar
// before it is handed over.
std::optional<std::string> strict_fault(std::string_view text) {
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const size_t body = text.size() - padding;
  for (size_t i = 0; i < body; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!in_alphabet(c)) return fmt::format("Invalid symbol {}, offset {}.", c, i);
  }
  if (text.size() % 4 != 0) {
    if (padding == 0 && body % 4 == 1) return fmt::format("Invalid input length.");
    return std::string("Invalid padding");
  }
  if (padding > 0) {
    // The last character before the padding may only carry data bits.
    auto last = static_cast<unsigned char>(text[body - 1]);
    unsigned spare_mask = padding == 1 ? 0x03 : 0x0F;
    if (sextet(last) & spare_mask) return fmt::format("Invalid last symbol {}, offset {}.", last, body - 1);
  }
  return std::nullopt;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  if (auto fault = strict_fault(text)) return Err{std::move(*fault)};
  if (text.empty()) return Bytes{};
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Err{std::string("Invalid input")};
  size_t padding = (text.back() == '=') + (text.size() >= 2 && text[text.size() - 2] == '=');
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace korvane::crypto
