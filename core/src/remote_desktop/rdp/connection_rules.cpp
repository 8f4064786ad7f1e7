/*
 * Turns the user's settings and the server's replies into what an RDP connect is set up with, and
 * keeps no state between calls. Sign-in names come from the configured user and domain, and the
 * server name is reduced to an IP address or a DNS name. Requested sizes are bounded before
 * clamp_desktop_size gets them. Certificate pinning runs PEM text to DER bytes, then to a SHA-256
 * hex fingerprint, then to a match or a "[cert-changed]" refusal. explain_connect_error maps the
 * stack's codes and logged lines to texts with a class word.
 */
#include "remote_desktop/rdp/connection_rules.h"

#include <arpa/inet.h>
#include <freerdp/error.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

#include "system_stats/output_text.h"
#include "text_helpers.h"

namespace korvane::remote_desktop::rdp {

using system_stats::trim;

namespace {

uint16_t within(uint32_t value, uint32_t low, uint32_t high) {
  return static_cast<uint16_t>(std::clamp(value, low, high));
}

// Accepts dot-separated labels of ASCII letters, digits, hyphens and underscores, 1 to 63
// characters each, neither starting nor ending with a hyphen. One trailing dot is allowed. An
// empty label ("a..b", ".", a leading dot) fails, and the 253 limit is tested before the dot is
// dropped.
bool dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  size_t start = 0;
  // The last label ends at name.size(), so the condition lets it be checked; start then becomes
  // size()+1 and the loop stops.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(is_ascii_alnum(c) || c == '-' || c == '_')) return false;
    start = end + 1;
  }
  return true;
}

// inet_pton needs a NUL-terminated text, and the 16-byte buffer fits either address family.
bool ip_address(const std::string& text) {
  std::array<unsigned char, 16> out{};
  return inet_pton(AF_INET, text.c_str(), out.data()) == 1 || inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

bool contains_folded(std::string_view text, std::string_view lower_word) {
  return ascii_lower(text).find(lower_word) != std::string::npos;
}

// The security negotiation refusals a server may send, by the names the
// stack logs them with.
constexpr std::array<std::string_view, 6> kNegotiationFailures = {
    "SSL_WITH_USER_AUTH_REQUIRED_BY_SERVER", "SSL_REQUIRED_BY_SERVER", "SSL_NOT_ALLOWED_BY_SERVER",
    "SSL_CERT_NOT_ON_SERVER",                "INCONSISTENT_FLAGS",     "HYBRID_REQUIRED_BY_SERVER"};

}  // namespace

Credentials credentials(const SessionConfig& config) {
  std::string_view user = trim(config.username);
  std::string_view domain = trim(config.domain);
  if (!domain.empty()) return {std::string(user), std::string(domain), config.password};
  if (size_t slash = user.find('\\'); slash != std::string_view::npos && slash > 0 && slash + 1 < user.size())
    return {std::string(user.substr(slash + 1)), std::string(user.substr(0, slash)), config.password};
  return {std::string(user), std::nullopt, config.password};
}

std::pair<uint16_t, uint16_t> connect_size(uint16_t width, uint16_t height) {
  uint16_t w = 1280, h = 800;
  // Width 0 keeps 1280. Otherwise 200 or less becomes 200, 8192 or more becomes 8192, and anything
  // between has its low bit cleared, so 1001 becomes 1000.
  if (width != 0) w = width <= 200 ? 200 : width >= 8192 ? 8192 : static_cast<uint16_t>(width & ~1u);
  if (height != 0) h = within(height, 200, 8192);
  return clamp_desktop_size(w, h);
}

std::pair<uint16_t, uint16_t> resize_size(uint16_t width, uint16_t height) {
  // Here the low bit is cleared before clamping, so 199 becomes 198 and then 200.
  return clamp_desktop_size(within(width & ~1u, 200, 8192), within(height, 200, 8192));
}

std::string server_name(std::string_view host) {
  host = trim(host);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  std::string name(host);
  if (ip_address(name) || dns_name(name)) return name;
  return "rdp.invalid";
}

std::string certificate_fingerprint(std::span<const uint8_t> der) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return to_hex_lower(digest);
}

Result<Bytes> check_certificate(std::string_view pem) {
  // The BIO reads the PEM text where it lies, and only the first certificate in it is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert) return Err{"[protocol] the RDP server sent an unreadable certificate"};
  if (X509_get0_pubkey(cert.get()) == nullptr) return Err{"[protocol] the RDP server's certificate has an unusual key"};
  // i2d_X509 runs twice: with a null output it only reports the DER length, then it writes into
  // the buffer sized for it and advances out.
  const int size = i2d_X509(cert.get(), nullptr);
  if (size <= 0) return Err{"[protocol] the RDP server sent an unreadable certificate"};
  Bytes der;
  der.resize(static_cast<size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

Result<void> check_fingerprint(std::string_view trusted, std::string_view fingerprint) {
  std::string wanted;
  // Only colons are dropped, after trimming, so AB:CD compares as ABCD, case ignored, against the
  // fingerprint.
  for (char c : trim(trusted))
    if (c != ':') wanted += c;
  const bool same = !wanted.empty() && ascii_iequals(wanted, fingerprint);
  if (same) return {};
  return Err{"[cert-changed] " + std::string(fingerprint)};
}

// Order matters. Fixed code classes come first, then a negotiation refusal named in the logged
// line, which wins even over a TLS failure code. TLS comes next, then closed connections, and last
// the logged line or the code's text.
std::string explain_connect_error(uint32_t code, std::string_view code_text, std::string_view logged) {
  switch (code) {
    case FREERDP_ERROR_CONNECT_LOGON_FAILURE:
    case FREERDP_ERROR_CONNECT_WRONG_PASSWORD:
    case FREERDP_ERROR_CONNECT_NO_OR_MISSING_CREDENTIALS:
      return "[auth] the server did not accept the user name or password";
    case FREERDP_ERROR_CONNECT_ACCESS_DENIED:
    case FREERDP_ERROR_CONNECT_LOGON_TYPE_NOT_GRANTED:
    case FREERDP_ERROR_INSUFFICIENT_PRIVILEGES:
      return "[auth] access denied \u2014 the account may not be allowed to sign in over Remote Desktop";
    case FREERDP_ERROR_AUTHENTICATION_FAILED:
    case FREERDP_ERROR_CONNECT_PASSWORD_EXPIRED:
    case FREERDP_ERROR_CONNECT_PASSWORD_CERTAINLY_EXPIRED:
    case FREERDP_ERROR_CONNECT_PASSWORD_MUST_CHANGE:
    case FREERDP_ERROR_CONNECT_ACCOUNT_DISABLED:
    case FREERDP_ERROR_CONNECT_ACCOUNT_RESTRICTION:
    case FREERDP_ERROR_CONNECT_ACCOUNT_LOCKED_OUT:
    case FREERDP_ERROR_CONNECT_ACCOUNT_EXPIRED:
    case FREERDP_ERROR_CONNECT_CLIENT_REVOKED:
      return "[auth] Network Level Authentication failed: " + std::string(code_text);
    case FREERDP_ERROR_CONNECT_KDC_UNREACHABLE:
      return "[protocol] Kerberos is not supported; use NTLM (a local account or DOMAIN\\user)";
    default:
      break;
  }
  for (std::string_view failure : kNegotiationFailures)
    if (logged.find(failure) != std::string_view::npos) return "[protocol] the server declined: " + std::string(failure);
  if (code == FREERDP_ERROR_TLS_CONNECT_FAILED)
    return "[protocol] TLS with the RDP server failed: " +
           std::string(logged.empty() ? code_text : logged);
  std::string text(logged.empty() ? code_text : logged);
  // The stack connects anew, to the relay, once the server has closed its
  // first connection; the relay takes one only, so that connect fails.
  if (code == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED || code == FREERDP_ERROR_CONNECT_FAILED ||
      contains_folded(text, "unexpected eof") ||
      contains_folded(text, "connection reset") || contains_folded(text, "broken pipe"))
    return "[protocol] the server closed the connection during sign-in";
  return "[protocol] " + text;
}

}  // namespace korvane::remote_desktop::rdp
