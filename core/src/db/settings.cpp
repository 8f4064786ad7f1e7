/*
 * Maps a connection's TLS mode text to a TlsMode, and finds the certificate-authority file that
 * verifying clients load.
 */
#include "db/settings.h"

#include <openssl/x509.h>

#include <cstdlib>

namespace korvane::db {

Result<TlsMode> tls_mode(const std::string& ssl_mode) {
  if (ssl_mode == "disable") return TlsMode::Off;
  // An empty mode, as from unset settings, means TLS when offered.
  if (ssl_mode.empty() || ssl_mode == "allow" || ssl_mode == "prefer") return TlsMode::Preferred;
  if (ssl_mode == "require") return TlsMode::Required;
  if (ssl_mode == "verify-ca" || ssl_mode == "verify-full") return TlsMode::Verified;
  return Err{"unknown TLS mode: " + ssl_mode};
}

std::string trusted_certificates_file() {
  // An SSL_CERT_FILE that is set but empty is ignored.
  if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file) return file;
  return X509_get_default_cert_file();
}

}  // namespace korvane::db
