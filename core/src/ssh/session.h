// One SSH session: a host, and once connected the signed-in connection (and
// the jump-host connection it runs through). The api layer's session table
// and the MCP server's session store own these.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.h"
#include "models.h"
#include "ssh/client_handler.h"
#include "ssh/connection.h"
#include "ssh/host.h"
#include "util/result.h"

namespace korvane::ssh {

// How the interactive shell ended, shared by a session and its channel
// callbacks.
struct ShellEnd {
  std::optional<uint32_t> exit_status;
  bool ended = false;
};
struct SharedShellEnd {
  std::mutex mutex;
  ShellEnd value;
};

// What a new connection to the session's host is made from.
struct ClientSetup {
  ClientHandler handler;
  ClientConfig config;
  std::string address;  // "host:port"
};

class SshSession {
 public:
  explicit SshSession(SshHost host);

  const SshHost& host() const { return host_; }
  const Uuid& id() const { return id_; }
  std::string id_text() const { return uuid_text(id_); }
  bool connected() const { return connected_; }
  const std::shared_ptr<Connection>& handle() const { return handle_; }
  const std::shared_ptr<Connection>& jump_handle() const { return jump_handle_; }
  const std::shared_ptr<SharedShellEnd>& shell_end() const { return shell_end_; }

  ClientSetup build_client_setup() const;

  // Connects (directly or through `jump`), checks the host key, signs in.
  // On failure the previous connection, if any, stays as it was.
  boost::asio::awaitable<Result<void, KorvaneError>> connect(std::optional<std::string> password,
                                                             std::optional<std::string> private_key,
                                                             std::optional<std::string> passphrase,
                                                             std::optional<FfiJumpConfig> jump);

  // Stores a connection that was signed in by other means (agent sign-in).
  void adopt(std::shared_ptr<Connection> connection);

  // True when the session has a connection and that connection has ended.
  bool is_closed() const { return handle_ && handle_->is_closed(); }

  // Sends the disconnect message on the target, then on the jump host, and
  // forgets both connections.
  void disconnect();

 private:
  SshHost host_;
  Uuid id_;
  std::shared_ptr<Connection> handle_;
  std::shared_ptr<Connection> jump_handle_;
  bool connected_ = false;
  std::shared_ptr<SharedShellEnd> shell_end_ = std::make_shared<SharedShellEnd>();
};

}  // namespace korvane::ssh
