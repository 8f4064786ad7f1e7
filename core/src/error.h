// KorvaneError: the error of the library's modules. Its display text is what
// api functions and MCP tools hand to the user.
#pragma once

#include <string>

namespace korvane {

struct KorvaneError {
  enum class Kind {
    SshConnection,
    SshAuth,
    AgentSignIn,    // no agent signed in; the detail is the diagnosis
    RemoteForward,  // a remote forward could not be set up
    Sftp,
    Encryption,
    Decryption,
    KeyGeneration,
    InvalidKeyFormat,
    Io,
    Serialization,
    ConnectionTimeout,
    HostNotFound,
    PermissionDenied,
    Unknown,
  };

  Kind kind = Kind::Unknown;
  std::string detail;  // empty for the variants whose text has no detail

  static KorvaneError ssh_connection(std::string d) { return {Kind::SshConnection, std::move(d)}; }
  static KorvaneError ssh_auth(std::string d) { return {Kind::SshAuth, std::move(d)}; }
  static KorvaneError agent_sign_in(std::string d) { return {Kind::AgentSignIn, std::move(d)}; }
  static KorvaneError remote_forward(std::string d) { return {Kind::RemoteForward, std::move(d)}; }
  static KorvaneError sftp(std::string d) { return {Kind::Sftp, std::move(d)}; }
  static KorvaneError encryption(std::string d) { return {Kind::Encryption, std::move(d)}; }
  static KorvaneError decryption(std::string d) { return {Kind::Decryption, std::move(d)}; }
  static KorvaneError key_generation(std::string d) { return {Kind::KeyGeneration, std::move(d)}; }
  static KorvaneError invalid_key_format(std::string d) { return {Kind::InvalidKeyFormat, std::move(d)}; }
  static KorvaneError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static KorvaneError serialization(std::string d) { return {Kind::Serialization, std::move(d)}; }
  static KorvaneError connection_timeout() { return {Kind::ConnectionTimeout, {}}; }
  static KorvaneError host_not_found(std::string d) { return {Kind::HostNotFound, std::move(d)}; }
  static KorvaneError permission_denied() { return {Kind::PermissionDenied, {}}; }
  static KorvaneError unknown(std::string d) { return {Kind::Unknown, std::move(d)}; }

  // The display text, for example "SSH connection error: refused". The
  // agent and remote-forward failures read as sign-in failures, as the GUI
  // has always been shown them.
  std::string to_string() const;
};

}  // namespace korvane
