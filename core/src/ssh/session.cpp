/*
 * Connects a session to its host, directly or through a jump host, signs it in, and runs the
 * interactive shell on the signed-in connection. connect gets the peer and settings from
 * build_client_setup, opens the jump connection and a direct-tcpip tunnel through it when asked,
 * opens the target over that tunnel or directly, then signs in. Only after sign-in does adopt
 * replace handle_, so a failed reconnect leaves the earlier connection as it was. Channel work is
 * handed to the connection's owner thread, where the shell's channel pointer is read, and cleared
 * by its close or connection-lost events. disconnect sends the shell's end of file as the target's
 * last step and ends the jump connection only once the target has closed.
 */
#include "ssh/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "net/host_text.h"
#include "ssh/auth.h"
#include "ssh/host_keys.h"
#include "util/handed_output.h"

namespace korvane::ssh {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "korvane_core::ssh";

// Opens a direct-tcpip channel to the target and joins it to one end of a
// socket pair; the other end, given to `done`, carries the target's own
// session. Runs on the jump connection's owner thread, which carries its
// other channels meanwhile.
void open_tunnel(Connection& jump, const std::string& host, uint16_t port, std::function<void(Result<int>)> done) {
  int pair[2];
  // Nothing is open yet, so the errno text goes straight to done.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return done(Err{std::string(std::strerror(errno))});
  // pair[0] becomes the socket end of the forwarded channel. On failure both ends are closed here;
  // on success only pair[1] goes to done, and its receiver then holds it.
  jump.open_forward(DirectTarget{host, port, "127.0.0.1", 0}, pair[0], {}, [pair, done](Result<void> opened) {
    if (!opened) {
      ::close(pair[0]);
      ::close(pair[1]);
      return done(Err{std::move(opened.error())});
    }
    done(pair[1]);
  });
}

// Ends a session's connection and the jump-host connection it runs
// through. The session's goodbye travels through the jump host, so the jump
// connection ends only once the session's has.
void end_through_jump(const std::shared_ptr<Connection>& target, std::shared_ptr<Connection> jump,
                      std::function<void(ssh_session)> last = {}) {
  target->disconnect(std::move(last));
  // The callback holds the jump connection's shared_ptr, so the jump outlives the target until the
  // target's close runs it.
  if (jump) target->on_closed([jump = std::move(jump)] { jump->disconnect(); });
}

}  // namespace

SshSession::SshSession(SshHost host) : host_(std::move(host)), id_(random_uuid()) {
  // Brackets are dropped once here, so every later peer, address and known_hosts lookup uses the
  // same host text.
  host_.host = net::bare_host(std::move(host_.host));
}

ClientSetup SshSession::build_client_setup() const {
  return {Peer{host_.host, host_.port, known_hosts_path()}, ClientConfig{},
          address_text(host_.host, host_.port)};
}

asio::awaitable<Result<void, KorvaneError>> SshSession::connect(std::optional<std::string> password,
                                                                std::optional<std::string> private_key,
                                                                std::optional<std::string> passphrase,
                                                                std::optional<FfiJumpConfig> jump) {
  ClientSetup setup = build_client_setup();
  // The host text is checked before any socket or connection is opened.
  if (auto checked = check_host_text(host_.host); !checked.ok()) co_return checked;

  // Nothing of the session changes until the target has signed in: a
  // reconnect that fails leaves the live connection and its tunnel as they
  // were, and closes what it opened itself.
  std::shared_ptr<Connection> target;
  std::shared_ptr<Connection> new_jump;
  if (jump) {
    jump->host = net::bare_host(std::move(jump->host));
    if (auto checked = check_host_text(jump->host); !checked.ok()) co_return checked;
    // The jump host is checked against the same known_hosts file as the target.
    Peer jump_peer{jump->host, jump->port, setup.peer.known_hosts};
    auto opened = co_await Connection::open(jump_peer, ClientConfig{}, jump->username);
    if (!opened.ok()) {
      co_return Err{KorvaneError::ssh_connection(fmt::format("jump host {}: {}", jump->host, opened.error()))};
    }
    std::shared_ptr<Connection> jump_conn = *opened;
    // Keepalive starts on the owner thread only after a successful sign-in. An empty result,
    // meaning the connection ended before the sign-in ran, is reported as a rejected
    // authentication.
    auto signed_in = co_await jump_conn->call_waiting([&](ssh_session s) {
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

    // done is not called by this job; open_tunnel hands it to open_forward's callback, which
    // answers once the channel has opened or failed.
    auto tunnel = co_await jump_conn->call_async<Result<int>>(
        [&](ssh_session, std::function<void(Result<int>)> done) {
          open_tunnel(*jump_conn, host_.host, host_.port, std::move(done));
        });
    if (!tunnel || !tunnel->ok()) {
      jump_conn->disconnect();
      std::string error = tunnel ? tunnel->error() : "connection closed";
      co_return Err{KorvaneError::ssh_connection(
          fmt::format("jump channel to {}:{}: {}", host_.host, host_.port, error))};
    }
    // The target's handshake runs over the other end of the socket pair with the target's own peer
    // and settings.
    auto over = co_await Connection::open_over(setup.peer, setup.config, host_.username, **tunnel);
    if (!over.ok()) {
      jump_conn->disconnect();
      co_return Err{KorvaneError::ssh_connection("handshake via jump host: " + over.error())};
    }
    new_jump = std::move(jump_conn);
    target = *over;
  } else {
    auto opened = co_await Connection::open(setup.peer, setup.config, host_.username);
    if (!opened.ok()) co_return Err{KorvaneError::ssh_connection(std::move(opened.error()))};
    target = *opened;
  }

  Credentials credentials{std::move(password), std::move(private_key), std::move(passphrase)};
  auto signed_in = co_await target->call_waiting([&](ssh_session s) {
    auto r = sign_in(s, host_.username, host_.auth_method, credentials);
    if (r.ok()) target->start_keepalive();
    return r;
  });
  if (!signed_in || !signed_in->ok()) {
    // new_jump is null for a direct connect, and then only the target is ended.
    end_through_jump(target, std::move(new_jump));
    if (!signed_in) co_return Err{KorvaneError::ssh_connection("connection closed during sign-in")};
    co_return Err{std::move(signed_in->error())};
  }
  adopt(std::move(target));
  // This must follow adopt, which resets jump_handle_; in the other order the new jump connection
  // would be dropped at once.
  jump_handle_ = std::move(new_jump);
  log::info(kTarget, "Connected to {}", host_.host);
  co_return Result<void, KorvaneError>{};
}

void SshSession::adopt(std::shared_ptr<Connection> connection) {
  handle_ = std::move(connection);
  // After the connection it carried, whose goodbye it may still pass on.
  jump_handle_.reset();
  connected_ = true;
  shell_.reset();
  sftp_.reset();
  output_->forget_shell();
}

namespace {

constexpr const char* kTerminalType = "xterm-256color";

// Opens the shell's channel and starts the shell (environment,
// pseudo-terminal, shell) in `shell`; `started` hears how that went. Runs on the owner
// thread, which carries the connection's other channels meanwhile. The
// channel is watched before any request so that output arriving with the
// shell's reply is not missed.
void start_shell(Connection& conn, const std::shared_ptr<ShellOutput>& output,
                 const std::shared_ptr<ShellChannel>& shell, uint64_t number, uint32_t cols, uint32_t rows,
                 std::function<void(Result<void>)> started) {
  conn.open_channel(ssh_channel_open_session, [&conn, output, shell, number, cols, rows,
                                               started](Result<ssh_channel> opened) {
    if (!opened) return started(Err{std::move(opened.error())});
    ssh_channel channel = *opened;
    // Output is told of the shell's number before the channel is watched, so data that comes with
    // the replies already has a shell to go to.
    output->begin_opening(number);
    ChannelEvents events;
    events.data = [output, number](std::span<const uint8_t> bytes, bool) { output->deliver(number, bytes); };
    events.gather = HandedOutput::kLargestPiece;
    events.exit_status = [output, number](uint32_t status) { output->exit_status(number, status); };
    // Clearing the channel makes later write_shell, resize_shell and disconnect jobs skip it,
    // since each checks shell->channel first.
    events.close = [output, shell, number] {
      shell->channel = nullptr;
      output->closed(number);
    };
    events.connection_lost = [shell] { shell->channel = nullptr; };
    // This balances the count write_shell added for bytes the connection queued.
    events.unqueued = [shell](size_t n) { shell->unsent -= n; };
    conn.watch_channel(channel, std::move(events));
    shell->channel = channel;

    auto env = [](const char* name, const char* value) {
      // Servers may refuse environment variables; the shell opens regardless.
      return Step{"the environment request",
                  [name, value](ssh_channel c) { return ssh_channel_request_env(c, name, value); }, true};
    };
    // The steps run in order: environment, then pseudo-terminal, then shell. Only the environment
    // steps tolerate a refusal.
    std::vector<Step> steps{
        env("LANG", "en_US.UTF-8"),
        env("LC_ALL", "en_US.UTF-8"),
        env("TERM", kTerminalType),
        {"the pseudo-terminal request",
         [cols, rows](ssh_channel c) {
           return ssh_channel_request_pty_size(c, kTerminalType, static_cast<int>(cols), static_cast<int>(rows));
         }},
        {"the shell request", [](ssh_channel c) { return ssh_channel_request_shell(c); }},
    };
    conn.request(channel, std::move(steps), [&conn, output, shell, number, started](Result<void> requested) {
      if (!requested) {
        output->opening_failed(number);
        // exchange clears the pointer before closing, so nothing else uses a channel that is being
        // closed.
        if (shell->channel) conn.close_channel(std::exchange(shell->channel, nullptr));
      }
      started(std::move(requested));
    });
  });
}

}  // namespace

asio::awaitable<Result<void, KorvaneError>> SshSession::open_shell(uint32_t cols, uint32_t rows) {
  if (!handle_) co_return Err{KorvaneError::ssh_connection("Not connected")};
  std::shared_ptr<Connection> conn = handle_;
  auto output = output_;
  auto shell = std::make_shared<ShellChannel>();
  shell->connection = conn.get();
  // The previous shell is captured so that its channel is closed only once the new one has
  // started; after a failure it keeps working.
  auto previous = shell_;
  uint64_t number = output->new_shell_number();
  auto job = [conn, output, shell, previous, number, cols, rows](ssh_session,
                                                                 std::function<void(Result<void>)> done) {
    auto opened = [conn, output, previous, number, done](Result<void> started) {
      if (!started.ok()) return done(std::move(started));
      output->opened(number);
      // The replaced shell's channel is closed: nothing reads it any more.
      if (previous && previous->connection == conn.get() && previous->channel) {
        conn->close_channel(previous->channel);
        previous->channel = nullptr;
      }
      done({});
    };
    start_shell(*conn, output, shell, number, cols, rows, std::move(opened));
  };
  auto started = co_await conn->call_async<Result<void>>(std::move(job));
  // An empty result means the connection ended before the job ran.
  if (!started) co_return Err{KorvaneError::ssh_connection("connection closed")};
  if (!started->ok()) co_return Err{KorvaneError::ssh_connection(std::move(started->error()))};
  // The new shell replaces the old one only on success, on the caller's side.
  shell_ = std::move(shell);
  co_return Result<void, KorvaneError>{};
}

Result<void, KorvaneError> SshSession::write_shell(Bytes data) {
  if (!shell_ || data.empty()) return {};
  auto shell = shell_;
  // The cap is checked before adding, so one write can go past it: with 7 MiB unsent, a 4 MiB
  // paste is accepted and unsent becomes 11 MiB. Only the next write then fails.
  if (shell->unsent.load() >= kMaxUnsentShellInput) {
    return Err{KorvaneError::ssh_connection(fmt::format(
        "the server is not taking the shell's input (over {} MiB wait to be sent)", kMaxUnsentShellInput >> 20))};
  }
  shell->unsent += data.size();
  shell->connection->submit([shell, data = std::move(data)](ssh_session session) {
    // If the channel is gone or the write was not queued, the bytes are taken off unsent here,
    // because no unqueued event will ever count them.
    bool queued = session && shell->channel && shell->connection->write(shell->channel, data.span());
    if (!queued) shell->unsent -= data.size();
  });
  return {};
}

void SshSession::resize_shell(uint32_t cols, uint32_t rows) {
  if (!shell_) return;
  auto shell = shell_;
  shell->connection->submit([shell, cols, rows](ssh_session session) {
    if (session && shell->channel) ssh_channel_change_pty_size(shell->channel, static_cast<int>(cols), static_cast<int>(rows));
  });
}

void SshSession::disconnect() {
  // The shell lives on handle_ (adopt drops it with its connection).
  std::function<void(ssh_session)> shell_eof;
  // The end of file runs on the owner thread as the target's last step before its disconnect
  // message.
  if (auto shell = std::exchange(shell_, nullptr)) {
    shell_eof = [shell](ssh_session session) {
      if (session && shell->channel) ssh_channel_send_eof(shell->channel);
    };
  }
  sftp_.reset();
  auto jump = std::exchange(jump_handle_, nullptr);
  if (auto handle = std::exchange(handle_, nullptr)) {
    end_through_jump(handle, std::move(jump), std::move(shell_eof));
  } else if (jump) {
    jump->disconnect();
  }
  connected_ = false;
  log::info(kTarget, "Disconnected from {}", host_.host);
}

}  // namespace korvane::ssh
