#include "ssh/host.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <stdexcept>

namespace korvane::ssh {

Uuid random_uuid() { return boost::uuids::random_generator()(); }

std::string uuid_text(const Uuid& id) { return boost::uuids::to_string(id); }

std::optional<Uuid> parse_uuid(std::string_view text) {
  try {
    return boost::uuids::string_generator()(text.begin(), text.end());
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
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
