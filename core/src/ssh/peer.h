// What one SSH connection needs to know about its peer besides the socket:
// the host and port it was asked for (the known_hosts label) and the
// known_hosts file to check the server's key against.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace korvane::ssh {

struct Peer {
  std::string host;
  uint16_t port = 22;
  std::filesystem::path known_hosts;

  // Runs once the key exchange has finished and before any credential is
  // sent. The error side is the text the connect reports: for a changed key
  // "Unknown server key" followed by the new key's fingerprint and what to
  // remove from which file to accept it, else the I/O failure.
  Result<void> check_server_key(ssh_session session) const;
};

// How long a server may take to answer one request of a connection
// (opening a channel, a channel request, a sign-in step).
inline constexpr std::chrono::seconds kRequestTimeout{30};

// Settings every connection uses.
struct ClientConfig {
  std::chrono::seconds keepalive_interval{30};
  unsigned keepalive_max = 3;  // unanswered keepalives before the connection is dropped
  uint64_t rekey_bytes = uint64_t{1} << 30;
  uint32_t rekey_seconds = 3600;
  // A server that accepts TCP and never speaks must not hold a connect: the
  // TCP connect and the handshake together end after this long.
  std::chrono::seconds establish_timeout{30};
  // Bound of one request/reply exchange (see kRequestTimeout).
  std::chrono::seconds request_timeout{kRequestTimeout};
  // What each channel lets the server send ahead of what we have taken:
  // over a long link a download moves at most this much per round trip.
  uint32_t channel_window = uint32_t{2} << 20;
};

}  // namespace korvane::ssh
