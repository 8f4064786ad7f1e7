// Why a private key text could not be opened. Callers decide on `kind` (the
// key list's flags, the sign-in); `message` says the same for people.
#pragma once

#include <string>
#include <utility>

namespace korvane::ssh_keys {

struct KeyError {
  enum class Kind {
    NeedsPassphrase,  // a passphrase protects the key and none was given
    WrongPassphrase,  // the passphrase given does not open it
    Unsupported,      // a format, cipher, key derivation or key type not read here
    Malformed,        // not a key, or a damaged one
  };

  Kind kind;
  std::string message;
  // The reader saw that a passphrase protects the key, even where it
  // stopped before asking for one (a cipher it cannot run).
  bool encrypted = false;

  static KeyError needs_passphrase(std::string message) {
    return {Kind::NeedsPassphrase, std::move(message), true};
  }
  static KeyError wrong_passphrase(std::string message) {
    return {Kind::WrongPassphrase, std::move(message), true};
  }
  static KeyError unsupported(std::string message, bool encrypted = false) {
    return {Kind::Unsupported, std::move(message), encrypted};
  }
  static KeyError malformed(std::string message) { return {Kind::Malformed, std::move(message), false}; }
};

}  // namespace korvane::ssh_keys
