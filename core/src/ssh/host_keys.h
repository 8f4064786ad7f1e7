// The library's own record of server host keys: trust on first use against
// `known_hosts` in the per-user data directory, refusal of a changed key (the
// refused key is noted in `known_hosts.offered`), and the texts that name
// public keys in logs and diagnostics.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvane::ssh {

// <home>/.korvane/known_hosts, or the relative ".korvane/known_hosts" when
// there is no home directory.
std::filesystem::path known_hosts_path();

enum class HostKeyVerdict { Accept, Refuse };

// What the text of a known_hosts file says of `key_text` for `label`
// ("host:port"): a line names this key, only other keys, or none; a line
// marked "@revoked" names this key; or a line that names the label is not
// of this file's form (another field order, another marker), so that
// nothing can be concluded from it.
enum class KnownHost { Same, Changed, Unknown, Revoked, Unreadable };
struct KnownHostFinding {
  KnownHost kind = KnownHost::Unknown;
  size_t line = 0;  // 1-based: the line that made it Revoked or Unreadable
  std::string why;  // Unreadable: what is wrong with that line
  // Lines that are not of this file's form and do not name the label: how
  // many, and the first of them with what is wrong with it.
  size_t skipped = 0;
  size_t first_skipped = 0;
  std::string first_skipped_why;
};
KnownHostFinding find_known_host(std::string_view content, std::string_view label, std::string_view key_text);

// Checks `key_text` (base64 of the key's wire blob) for the label
// "host:port". Accepts a known key, refuses a different one (noting it),
// learns a new one. The error side ends the connection: an unreadable
// file, a revoked key, a line about the host that cannot be read, or a new
// key that could not be written down (a key nobody remembers would be
// trusted again unseen next time).
Result<HostKeyVerdict> check_known_host(const std::filesystem::path& known_hosts, std::string_view host,
                                        uint16_t port, std::string_view key_text);

// Keeps the latest refused key per label in `known_hosts.offered` beside
// `known_hosts`, at most 50 lines, oldest first, replacing the file whole.
// Never fails; a failure is logged.
void note_offered_key(const std::filesystem::path& known_hosts, std::string_view label, std::string_view key_text);

// Base64 of the public key's wire blob (the second field of a public-key line).
std::string public_key_text(ssh_key key);
// SHA-256 of the wire blob, base64 without padding (43 characters).
std::string key_fingerprint(ssh_key key);
// "<algorithm> SHA256:<fingerprint>".
std::string describe_key(ssh_key key);

enum class RsaHash { Sha256, Sha512 };
// The signature algorithm name a key signs with: for RSA "rsa-sha2-256",
// "rsa-sha2-512" or, with no hash choice, "ssh-rsa"; else the key's own name.
std::string agent_key_name(ssh_key key, std::optional<RsaHash> hash);

// The fingerprint of the key in the second field of a public-key line, or
// none when there is no such field or it is not a public key.
std::optional<std::string> pubkey_line_to_fingerprint(std::string_view line);

}  // namespace korvane::ssh
