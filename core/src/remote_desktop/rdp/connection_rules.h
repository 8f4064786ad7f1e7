// The rules an RDP connection is set up by, apart from the protocol stack
// that carries it out: who signs in (user name and domain), the desktop size
// asked for, the name the server is addressed by, the pinning of the
// server's certificate by its SHA-256 fingerprint, and the user-facing texts
// for the stack's connection failures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "remote_desktop/session.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::remote_desktop::rdp {

struct Credentials {
  std::string username;
  std::optional<std::string> domain;  // none: no domain is sent
  std::string password;
};

// A non-empty domain field wins; otherwise DOMAIN\user in the user name
// (both parts non-empty) gives the domain; otherwise the user name is sent
// whole, without a domain.
Credentials credentials(const SessionConfig& config);

// The size asked for at connect: 0 means 1280x800; each side kept within
// 200..8192, the width even; the area kept within the shown maximum.
std::pair<uint16_t, uint16_t> connect_size(uint16_t width, uint16_t height);
// The size a resize asks the display-control channel for: the width even,
// each side within 200..8192, the area within the shown maximum.
std::pair<uint16_t, uint16_t> resize_size(uint16_t width, uint16_t height);

// The name the server is addressed by in the sign-in: the host without
// white space and brackets when it is a DNS name or an IP address, else
// "rdp.invalid". The certificate is never checked against it.
std::string server_name(std::string_view host);

// 64 lower-case hex digits of SHA-256 over the certificate's DER bytes.
std::string certificate_fingerprint(std::span<const uint8_t> der);
// The certificate's DER bytes from the PEM text the stack hands over, or the
// "[protocol]" text for a certificate that cannot be read or has no usable
// public key.
Result<Bytes> check_certificate(std::string_view pem);
// Signs in only to a server whose fingerprint the user has accepted: an
// empty trusted text (after removing white space and ":") is refused too,
// so that the first connect shows the fingerprint instead of sending the
// password to a server nobody has checked. Case is ignored.
Result<void> check_fingerprint(std::string_view trusted, std::string_view fingerprint);

// The stack's connection failure (its error code, the stack's text for that
// code, and the last error line it logged on this connection, possibly
// empty) as a text with its class word. Only the stack's headers are used
// here, for the codes: the stack itself is the RDP module's.
std::string explain_connect_error(uint32_t code, std::string_view code_text, std::string_view logged);

inline constexpr std::string_view kNoUserName = "[auth] a user name is needed for Remote Desktop";
inline constexpr std::string_view kTimedOut = "[unreachable] the desktop did not answer in time";

}  // namespace korvane::remote_desktop::rdp
