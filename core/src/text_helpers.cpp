#include "text_helpers.h"

namespace korvane {

std::string to_hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string normalize_key_type(std::string_view text) {
  auto has = [&](std::string_view upper, std::string_view lower) {
    return text.find(upper) != std::string_view::npos || text.find(lower) != std::string_view::npos;
  };
  if (has("ED25519", "ed25519")) return "ssh-ed25519";
  if (has("RSA", "rsa")) return "ssh-rsa";
  if (has("ECDSA", "ecdsa")) return "ecdsa";
  if (has("OPENSSH", "openssh")) return "openssh";
  return "unknown";
}

}  // namespace korvane
