/*
 * Turns an error into its display text: each kind has a prefix followed by the detail, while the
 * timeout and permission kinds show a fixed text without it.
 */
#include "error.h"

namespace korvane {

std::string KorvaneError::to_string() const {
  switch (kind) {
    case Kind::SshConnection: return "SSH connection error: " + detail;
    case Kind::SshAuth: return "SSH authentication failed: " + detail;
    // The agent and remote-forward kinds share the authentication prefix; the agent kind adds its
    // own phrase before the detail.
    case Kind::AgentSignIn: return "SSH authentication failed: ssh-agent authentication failed: " + detail;
    case Kind::RemoteForward: return "SSH authentication failed: " + detail;
    case Kind::Sftp: return "SFTP error: " + detail;
    case Kind::Encryption: return "Encryption error: " + detail;
    case Kind::Decryption: return "Decryption error: " + detail;
    case Kind::KeyGeneration: return "Key generation error: " + detail;
    case Kind::InvalidKeyFormat: return "Invalid key format: " + detail;
    case Kind::Io: return "IO error: " + detail;
    case Kind::Serialization: return "Serialization error: " + detail;
    case Kind::ConnectionTimeout: return "Connection timeout";
    case Kind::HostNotFound: return "Host not found: " + detail;
    case Kind::PermissionDenied: return "Permission denied";
    case Kind::Unknown: return "Unknown error: " + detail;
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it reads
  // as an unknown error.
  return "Unknown error: " + detail;
}

}  // namespace korvane
