#include "ssh/host.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <stdexcept>

#include "text_helpers.h"

namespace korvane::ssh {

Uuid random_uuid() {
  Uuid id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) throw std::runtime_error("no random source");
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string uuid_text(const Uuid& id) {
  std::string hex = to_hex_lower(id);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid id;
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

std::string AuthMethod::debug_text() const {
  switch (kind) {
    case Kind::Password:
      return "Password";
    case Kind::PrivateKey:
      return "PrivateKey { key_id: " + uuid_text(key_id) + " }";
    case Kind::PrivateKeyWithPassphrase:
      return "PrivateKeyWithPassphrase { key_id: " + uuid_text(key_id) + " }";
    case Kind::Agent:
      return "Agent";
  }
  return "Password";
}

SshHost SshHost::make(std::string name, std::string host, uint16_t port, std::string username) {
  SshHost h;
  h.id = random_uuid();
  h.name = std::move(name);
  h.host = std::move(host);
  h.port = port;
  h.username = std::move(username);
  h.created_at = h.updated_at = std::chrono::system_clock::now();
  return h;
}

std::string address_text(std::string_view host, uint16_t port) { return fmt::format("{}:{}", host, port); }

Result<void, KorvaneError> check_host_text(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F) {
      return Err{KorvaneError::ssh_connection("invalid host name: it contains white space or a control character")};
    }
  }
  return {};
}

}  // namespace korvane::ssh
