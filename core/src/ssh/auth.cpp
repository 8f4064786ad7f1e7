#include "ssh/auth.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "log.h"
#include "ssh/host_keys.h"
#include "ssh_keys/openssh_file.h"
#include "ssh_keys/private_key.h"

namespace korvane::ssh {

namespace {

constexpr std::string_view kTarget = "korvane_core::ssh";

using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, decltype(&ssh_key_free)>;

// A key that ssh_keys decoded, handed to libssh as the unencrypted OpenSSH
// text of the same key, which is wiped at once.
Result<KeyPtr> to_libssh_key(ssh_keys::PrivateKey key) {
  // An RSA key read under a signature algorithm's name is written as "ssh-rsa".
  if (auto name = ssh_keys::ssh_algorithm(key.pkey.get())) key.algorithm = std::move(name).value();
  auto text = ssh_keys::write_openssh(key, "");
  if (!text) return Err(std::move(text).error());
  ssh_key imported = nullptr;
  int rc = ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &imported);
  OPENSSL_cleanse(text->data(), text->size());
  if (rc != SSH_OK || !imported) return Err("the SSH library cannot use a " + key.algorithm + " key");
  return KeyPtr(imported, ssh_key_free);
}

// The key text as ssh_keys decodes it for the key list and the agent too;
// the error side is the decoder's text.
Result<KeyPtr> decode_key(std::string_view text, const std::optional<std::string>& passphrase) {
  std::optional<std::string_view> given;
  if (passphrase) given = *passphrase;
  auto decoded = ssh_keys::decode_private_key(text, given);
  if (!decoded) return Err(std::move(decoded).error().message);
  return to_libssh_key(std::move(decoded).value());
}

const char* result_name(int rc) {
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      return "Success";
    case SSH_AUTH_PARTIAL:
      return "Partial success";
    case SSH_AUTH_DENIED:
      return "Failure";
    default:
      return "Error";
  }
}

std::string key_name(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name ? name : "unknown";
}

// "none": a server that lets the user in without credentials ends sign-in
// here; a refusal or an error only means trying the real method.
bool none_accepted(ssh_session session) { return ssh_userauth_none(session, nullptr) == SSH_AUTH_SUCCESS; }

// libssh signs an RSA key with the best hash the server's "server-sig-algs"
// names (rsa-sha2-512, then rsa-sha2-256). OpenSSH lists every algorithm it
// knows there, not the ones it accepts, so a server that refuses SHA-512
// gets one more attempt with SHA-256.
int publickey(ssh_session session, ssh_key key) {
  int rc = ssh_userauth_publickey(session, nullptr, key);
  if (rc == SSH_AUTH_DENIED && ssh_key_type(key) == SSH_KEYTYPE_RSA) {
    ssh_options_set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, "rsa-sha2-256");
    rc = ssh_userauth_publickey(session, nullptr, key);
  }
  return rc;
}

// The methods a server still accepts, as it named them after a refusal.
std::string offered_methods(ssh_session session) {
  const int offered = ssh_userauth_list(session, nullptr);
  constexpr std::pair<int, const char*> kMethods[] = {
      {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
      {SSH_AUTH_METHOD_PASSWORD, "password"},
      {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
      {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
      {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
  };
  std::string names;
  for (const auto& [bit, name] : kMethods) {
    if (!(offered & bit)) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names.empty() ? "none that we know" : names;
}

// A refused sign-in, with what can be told of why: the server never says
// whether the user or the secret was wrong, but it names what it accepts,
// which tells a password sent to a key-only server.
KorvaneError refused(ssh_session session, const std::string& username, std::string_view tried) {
  return KorvaneError::ssh_auth(fmt::format("Authentication failed for user '{}' (tried: {}; the server accepts: {})",
                                            username, tried, offered_methods(session)));
}

}  // namespace

Result<void, KorvaneError> sign_in(ssh_session session, const std::string& username, const AuthMethod& method,
                                   const Credentials& credentials) {
  log::info(kTarget, "Authenticating with method: {}", method.debug_text());
  log::info(kTarget, "Username: {}", username);
  log::info(kTarget, "Has password: {}", credentials.password.has_value());
  if (none_accepted(session)) {
    log::info(kTarget, "Server accepted 'none' auth (passwordless)");
    return {};
  }

  if (method.kind == AuthMethod::Kind::Password) {
    if (!credentials.password) return Err{KorvaneError::ssh_auth("Password required")};
    log::info(kTarget, "Trying password authentication");
    int rc = ssh_userauth_password(session, nullptr, credentials.password->c_str());
    if (rc == SSH_AUTH_ERROR) return Err{KorvaneError::ssh_auth(ssh_get_error(session))};
    if (rc != SSH_AUTH_SUCCESS) return Err{refused(session, username, "password")};
    return {};
  }

  bool agent = method.kind == AuthMethod::Kind::Agent;
  if (!credentials.private_key) {
    return Err{KorvaneError::ssh_auth(agent ? "No key available from agent" : "Private key required")};
  }
  auto decoded = decode_key(*credentials.private_key, credentials.passphrase);
  if (!decoded.ok()) {
    if (agent) return Err{KorvaneError::invalid_key_format("Agent key decode error: " + decoded.error())};
    log::error(kTarget, "Key decode error: {}. Passphrase provided: {}", decoded.error(),
               credentials.passphrase.has_value());
    return Err{KorvaneError::invalid_key_format(fmt::format("Failed to decode key: {} (passphrase provided: {})",
                                                            decoded.error(), credentials.passphrase.has_value()))};
  }
  KeyPtr key = std::move(decoded).value();
  log::info(kTarget, "{} decoded successfully, type: {}", agent ? "Agent key" : "Key", key_name(key.get()));
  int rc = publickey(session, key.get());
  if (rc == SSH_AUTH_ERROR) {
    if (agent) return Err{KorvaneError::ssh_auth(fmt::format("Agent key auth failed: {}", ssh_get_error(session)))};
    log::error(kTarget, "Public key auth error: {}", ssh_get_error(session));
    return Err{KorvaneError::ssh_auth(fmt::format("Public key auth failed: {}", ssh_get_error(session)))};
  }
  if (!agent) log::info(kTarget, "Public key auth result: {}", result_name(rc));
  if (rc != SSH_AUTH_SUCCESS) return Err{refused(session, username, "publickey with " + describe_key(key.get()))};
  return {};
}

Result<void, KorvaneError> sign_in_jump(ssh_session session, const FfiJumpConfig& jump) {
  if (none_accepted(session)) return {};
  auto rejected = [&] { return KorvaneError::ssh_auth(fmt::format("Jump host {} rejected authentication", jump.host)); };
  int rc;
  if (jump.auth_method == "key") {
    if (!jump.private_key) return Err{KorvaneError::ssh_auth("Jump host: private key required")};
    auto decoded = decode_key(*jump.private_key, jump.passphrase);
    if (!decoded.ok()) return Err{KorvaneError::invalid_key_format("jump key: " + decoded.error())};
    KeyPtr key = std::move(decoded).value();
    rc = publickey(session, key.get());
    if (rc == SSH_AUTH_ERROR) return Err{KorvaneError::ssh_auth(fmt::format("jump key auth: {}", ssh_get_error(session)))};
  } else {
    if (!jump.password) return Err{KorvaneError::ssh_auth("Jump host: password required")};
    rc = ssh_userauth_password(session, nullptr, jump.password->c_str());
    if (rc == SSH_AUTH_ERROR) {
      return Err{KorvaneError::ssh_auth(fmt::format("jump password auth: {}", ssh_get_error(session)))};
    }
  }
  if (rc != SSH_AUTH_SUCCESS) return Err{rejected()};
  return {};
}

}  // namespace korvane::ssh
