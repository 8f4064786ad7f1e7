#include "ssh/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "ssh/auth.h"
#include "ssh/host_keys.h"

namespace korvane::ssh {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "korvane_core::ssh";

// Opens a direct-tcpip channel to the target and joins it to one end of a
// socket pair; the other end, returned, carries the target's own session.
// Runs on the jump connection's owner thread.
Result<int> open_tunnel(Connection& jump, ssh_session session, const std::string& host, uint16_t port) {
  ssh_channel channel = ssh_channel_new(session);
  if (!channel) return Err{std::string(ssh_get_error(session))};
  if (ssh_channel_open_forward(channel, host.c_str(), port, "127.0.0.1", 0) != SSH_OK) {
    std::string error = ssh_get_error(session);
    ssh_channel_free(channel);
    return Err{error};
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::string error = std::strerror(errno);
    ssh_channel_close(channel);
    ssh_channel_free(channel);
    return Err{error};
  }
  jump.pump(channel, pair[0]);
  return pair[1];
}

}  // namespace

SshSession::SshSession(SshHost host) : host_(std::move(host)), id_(random_uuid()) {}

ClientSetup SshSession::build_client_setup() const {
  return {ClientHandler{host_.host, host_.port, known_hosts_path()}, ClientConfig{},
          address_text(host_.host, host_.port)};
}

asio::awaitable<Result<void, KorvaneError>> SshSession::connect(std::optional<std::string> password,
                                                                std::optional<std::string> private_key,
                                                                std::optional<std::string> passphrase,
                                                                std::optional<FfiJumpConfig> jump) {
  ClientSetup setup = build_client_setup();
  if (auto checked = check_host_text(host_.host); !checked.ok()) co_return checked;

  std::shared_ptr<Connection> target;
  if (jump) {
    if (auto checked = check_host_text(jump->host); !checked.ok()) co_return checked;
    ClientHandler jump_handler{jump->host, jump->port, setup.handler.known_hosts};
    auto opened = co_await Connection::open(jump_handler, ClientConfig{}, jump->username);
    if (!opened.ok()) {
      co_return Err{KorvaneError::ssh_connection(fmt::format("jump host {}: {}", jump->host, opened.error()))};
    }
    std::shared_ptr<Connection> jump_conn = *opened;
    auto signed_in = co_await jump_conn->call([&](ssh_session s) {
      auto r = sign_in_jump(s, *jump);
      if (r.ok()) jump_conn->start_keepalive();
      return r;
    });
    if (!signed_in || !signed_in->ok()) {
      jump_conn->disconnect();
      if (!signed_in) co_return Err{KorvaneError::ssh_auth(fmt::format("Jump host {} rejected authentication", jump->host))};
      co_return Err{std::move(signed_in->error())};
    }
    log::info(kTarget, "Connected to jump host {}", jump->host);

    auto tunnel = co_await jump_conn->call(
        [&](ssh_session s) { return open_tunnel(*jump_conn, s, host_.host, host_.port); });
    if (!tunnel || !tunnel->ok()) {
      jump_conn->disconnect();
      std::string error = tunnel ? tunnel->error() : "connection closed";
      co_return Err{KorvaneError::ssh_connection(
          fmt::format("jump channel to {}:{}: {}", host_.host, host_.port, error))};
    }
    auto over = co_await Connection::open_over(setup.handler, setup.config, host_.username, **tunnel);
    if (!over.ok()) {
      jump_conn->disconnect();
      co_return Err{KorvaneError::ssh_connection("handshake via jump host: " + over.error())};
    }
    jump_handle_ = std::move(jump_conn);
    target = *over;
  } else {
    auto opened = co_await Connection::open(setup.handler, setup.config, host_.username);
    if (!opened.ok()) co_return Err{KorvaneError::ssh_connection(std::move(opened.error()))};
    target = *opened;
  }

  Credentials credentials{std::move(password), std::move(private_key), std::move(passphrase)};
  auto signed_in = co_await target->call([&](ssh_session s) {
    auto r = sign_in(s, host_.username, host_.auth_method, credentials);
    if (r.ok()) target->start_keepalive();
    return r;
  });
  if (!signed_in || !signed_in->ok()) {
    target->disconnect();
    if (!signed_in) co_return Err{KorvaneError::ssh_connection("connection closed during sign-in")};
    co_return Err{std::move(signed_in->error())};
  }
  adopt(std::move(target));
  log::info(kTarget, "Connected to {}", host_.host);
  co_return Result<void, KorvaneError>{};
}

void SshSession::adopt(std::shared_ptr<Connection> connection) {
  handle_ = std::move(connection);
  connected_ = true;
}

void SshSession::disconnect() {
  if (auto handle = std::exchange(handle_, nullptr)) handle->disconnect();
  if (auto jump = std::exchange(jump_handle_, nullptr)) jump->disconnect();
  connected_ = false;
  log::info(kTarget, "Disconnected from {}", host_.host);
}

}  // namespace korvane::ssh
