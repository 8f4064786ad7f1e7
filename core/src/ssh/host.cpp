/*
 * Creates, prints and parses the UUIDs that identify host records, builds a new record with a
 * random id and one shared creation/update time, and formats or screens the host text used to
 * connect. parse_uuid takes what uuid_text prints, plus braced, prefixed and hyphen-free forms.
 */
#include "ssh/host.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "text_helpers.h"

namespace korvane::ssh {

Uuid random_uuid() { return boost::uuids::random_generator()(); }

std::string uuid_text(const Uuid& id) { return boost::uuids::to_string(id); }

std::optional<Uuid> parse_uuid(std::string_view text) {
  std::string_view body = text;
  // A "urn:uuid:" prefix is 9 characters, so a total of 45 leaves exactly the 36-character
  // hyphenated body.
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    body = text.substr(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) return std::nullopt;
  Uuid id{};
  size_t nibble = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-') return std::nullopt;
      continue;
    }
    auto digit = ascii_hex_digit(body[i]);
    if (!digit) return std::nullopt;
    // Each hex digit shifts into the low half of its byte: "3f" gives 0x03, then 0x3f, and 32
    // digits fill all 16 bytes.
    id.data[nibble / 2] = static_cast<uint8_t>(id.data[nibble / 2] << 4 | *digit);
    ++nibble;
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
  // Reached only when kind holds a value outside the four enumerators.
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
    // Space, the control bytes below it and DEL are refused; bytes from 0x80 up pass, since c is
    // unsigned.
    if (c <= 0x20 || c == 0x7F) {
      return Err{KorvaneError::ssh_connection("invalid host name: it contains white space or a control character")};
    }
  }
  return {};
}

}  // namespace korvane::ssh
