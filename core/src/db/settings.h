// The settings a database connection is opened with, exactly as the GUI
// passed them (nothing is trimmed).
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace korvane::db {

struct ConnectionSettings {
  std::string engine;
  std::string host;
  uint16_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  // "disable", "require", anything else: TLS when the server offers it.
  std::string ssl_mode;
};

// What a TLS mode text asks for. The engines built so far map these on
// their own TLS choices; a text that names no mode is refused rather than
// taken as a request for less protection.
enum class TlsMode {
  Off,          // "disable"
  Preferred,    // "", "allow", "prefer"
  Required,     // "require": encrypted; the engine decides whether it verifies
  Verified,     // "verify-ca", "verify-full": certificate and host name verified
};

Result<TlsMode> tls_mode(const std::string& ssl_mode);

// The file of certificate authorities a verifying client trusts: the one
// SSL_CERT_FILE names, else OpenSSL's default (the system's store).
std::string trusted_certificates_file();

}  // namespace korvane::db
