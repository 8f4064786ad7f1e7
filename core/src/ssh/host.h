// The SSH host record as the client uses it: where to connect, as whom, and
// how to sign in.
#pragma once

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "util/result.h"

namespace korvane::ssh {

using Uuid = boost::uuids::uuid;

Uuid random_uuid();  // version 4
std::string uuid_text(const Uuid& id);  // lower-case, hyphenated
// The simple, hyphenated, braced (hyphenated) or "urn:uuid:" (hyphenated)
// form, either letter case; none otherwise.
std::optional<Uuid> parse_uuid(std::string_view text);

struct AuthMethod {
  enum class Kind : uint8_t { Password = 0, PrivateKey = 1, PrivateKeyWithPassphrase = 2, Agent = 3 };
  Kind kind = Kind::Password;
  Uuid key_id{};  // used by the two key kinds only

  // "Password", "Agent", or "PrivateKey { key_id: <uuid> }" for the key kinds.
  std::string debug_text() const;
};

struct SshHost {
  Uuid id{};
  std::string name;
  std::string host;
  uint16_t port = 22;
  std::string username;
  AuthMethod auth_method;
  // Carried for the GUI only; nothing here reads them.
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point updated_at;
  std::optional<std::chrono::system_clock::time_point> extra_time;
  std::optional<Uuid> extra_id;

  // A fresh id, password sign-in, both timestamps from one reading.
  static SshHost make(std::string name, std::string host, uint16_t port, std::string username);
};

// "host:port" as the resolver and the log lines take it; the host text is
// used as it stands (an IPv6 literal gets no brackets).
std::string address_text(std::string_view host, uint16_t port);

// A host text that holds white space or a control character would forge or
// split a known_hosts line, so it never reaches the network.
Result<void, KorvaneError> check_host_text(std::string_view host);

}  // namespace korvane::ssh
