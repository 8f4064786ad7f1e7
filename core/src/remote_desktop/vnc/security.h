// The sign-in part of the RFB handshake that needs no I/O: the version
// choice, the choice among the server's security types, and the responses of
// VNC authentication and of the Mac's own (Apple Remote Desktop) sign-in.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/result.h"

namespace korvane::remote_desktop::vnc {

enum SecurityType : uint8_t { kNone = 1, kVncAuth = 2, kTight = 16, kAppleRemoteDesktop = 30 };

struct Version {
  unsigned major = 0;
  unsigned minor = 0;
  int index = 0;  // 0: 3.3, 1: 3.7, 2: 3.8
  std::string_view reply() const;  // the 12 bytes sent back
};

// The server's 12-byte version text, or the "[protocol]" text for a server
// that does not speak RFB 3.
Result<Version> read_version(std::span<const uint8_t, 12> text);

std::string security_type_name(uint8_t type);

// Which offered type to use with the credentials at hand (has a user name,
// has a password), or the text telling the user what is missing.
Result<uint8_t> choose_security(std::span<const uint8_t> offered, bool has_user, bool has_password);

// The 16-byte answer to a VNC authentication challenge: DES with the first
// eight password bytes, each bit-reversed, as the key.
Result<std::array<uint8_t, 16>> des_response(std::string_view password, std::span<const uint8_t, 16> challenge);

// The Mac's sign-in: Diffie-Hellman over the server's prime, the shared
// secret's MD5 as an AES-128 key for the user name and password.
struct ArdAnswer {
  Bytes credentials;  // 128 bytes
  Bytes public_key;   // key-length bytes
};
Result<ArdAnswer> ard_answer(std::span<const uint8_t> generator, std::span<const uint8_t> prime,
                             std::span<const uint8_t> server_key, std::string_view username,
                             std::string_view password);

}  // namespace korvane::remote_desktop::vnc
