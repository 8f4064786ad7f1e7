#include "hosts/host_connection.h"

#include <fmt/format.h>

#include <optional>
#include <variant>

#include "hosts/sessions.h"
#include "server/notes.h"
#include "text_helpers.h"

namespace korvane::mcp {

namespace asio = boost::asio;

namespace {

using Connected = Result<std::unique_ptr<ssh::SshSession>, ToolError>;

ssh::AuthMethod auth_method(const AuthConfig& auth) {
  ssh::AuthMethod method;
  if (const auto* key = std::get_if<AuthConfig::Key>(&auth.method)) {
    method.kind = key->passphrase ? ssh::AuthMethod::Kind::PrivateKeyWithPassphrase : ssh::AuthMethod::Kind::PrivateKey;
    method.key_id = ssh::random_uuid();
  } else if (std::holds_alternative<AuthConfig::Agent>(auth.method)) {
    method.kind = ssh::AuthMethod::Kind::Agent;
  }
  return method;
}

asio::awaitable<Connected> sign_in(std::unique_ptr<ssh::SshSession> session, std::optional<std::string> password,
                                   std::optional<std::string> key, std::optional<std::string> passphrase) {
  auto connected = co_await session->connect(std::move(password), std::move(key), std::move(passphrase), std::nullopt);
  if (!connected) co_return Err{ToolError::failed("connect failed: " + connected.error().to_string())};
  co_return std::move(session);
}

}  // namespace

ssh::SshHost build_host(const HostConfig& host) {
  ssh::SshHost record = ssh::SshHost::make(host.display_name(), host.hostname, host.port, host.username);
  record.auth_method = auth_method(host.auth);
  return record;
}

namespace {

// Connects to `host` and signs in as its auth says (`key_text`: the key
// file's content), into `out`.
asio::awaitable<void> sign_in_into(Connected& out, const HostConfig& host, std::optional<std::string> key_text) {
  auto session = std::make_unique<ssh::SshSession>(build_host(host));
  if (const auto* key = std::get_if<AuthConfig::Key>(&host.auth.method)) {
    out = co_await sign_in(std::move(session), std::nullopt, std::move(key_text), key->passphrase);
  } else if (const auto* password = std::get_if<AuthConfig::Password>(&host.auth.method)) {
    out = co_await sign_in(std::move(session), password->password, std::nullopt, std::nullopt);
  } else {
    // Agents: the desktop application's built-in one, then the system's.
    // The sign-in writes its own lines to standard error.
    const auto& agent = std::get<AuthConfig::Agent>(host.auth.method);
    auto signed_in = co_await session->connect_agent(agent.public_key);
    if (!signed_in) {
      out = Err{ToolError::failed("connect failed: " + signed_in.error().to_string())};
    } else {
      out = std::move(session);
    }
  }
}

}  // namespace

asio::awaitable<Connected> connect_host(const Inventory& inventory, std::string host_id, const CallStop& stop) {
  const HostConfig* host = inventory.get(host_id);
  if (!host) co_return Err{ToolError::invalid_args(inventory.unknown_host(host_id))};
  if (host->blocked()) {
    co_return Err{ToolError::failed("this host is blocked for the agent in Korvane" + host->blocked_reason())};
  }

  std::optional<std::string> key_text;
  if (const auto* key = std::get_if<AuthConfig::Key>(&host->auth.method)) {
    // The path reaches standard error only: the assistant learns no more of
    // the user's files than the host id and why the key could not be read
    // (the system's error names no path and holds nothing of the key).
    auto path = expand_tilde(key->key_path);
    auto text = read_utf8_file(path);
    if (!text) {
      note(fmt::format("cannot read key file {} for host '{}': {}", utf8_lossy(path.native()), host->id, text.error()));
      co_return Err{ToolError::failed(fmt::format("cannot read key for host '{}': {}", host->id, text.error()))};
    }
    key_text = std::move(text).value();
  }
  // A server that stalls holds the connect for up to its time limit, longer
  // than a client waits: the call's stop aborts it.
  Connected connected = Err{ToolError::failed("")};
  auto stopped = co_await stopped_during(sign_in_into(connected, *host, std::move(key_text)), stop);
  if (!stopped) co_return connected;
  // Signed in just as the stop came: nobody will hear of the session.
  if (connected) co_await release(std::move(connected).value());
  co_return Err{ToolError::failed("[stopped while connecting: " + *stopped + "]")};
}

}  // namespace korvane::mcp
