#include <gtest/gtest.h>

#include "text_helpers.h"

namespace korvane {
namespace {

TEST(TextHelpers, HexIsLowerCaseWithoutSeparators) {
  const uint8_t bytes[] = {0x00, 0xFF, 0x0A};
  EXPECT_EQ(to_hex_lower(bytes), "00ff0a");
  EXPECT_EQ(to_hex_lower({}), "");
  std::vector<uint8_t> many(32, 0xAB);
  EXPECT_EQ(to_hex_lower(many).size(), 64u);
}

TEST(TextHelpers, KeyTypeFromKeyText) {
  const std::pair<const char*, const char*> cases[] = {
      {"-----BEGIN RSA PRIVATE KEY-----\nMII...\n-----END RSA PRIVATE KEY-----", "ssh-rsa"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----", "openssh"},
      {"-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----", "unknown"},
      {"Ed25519", "unknown"},
      {"ssh-ed25519", "ssh-ed25519"},
      {"RSA and ECDSA", "ssh-rsa"},
      {"ed25519 rsa", "ssh-ed25519"},
      {"ecdsa-sha2-nistp256", "ecdsa"},
      {"", "unknown"},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(normalize_key_type(text), expected) << text;
}

}  // namespace
}  // namespace korvane
