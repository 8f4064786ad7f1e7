/*
 * Starts, stops and lists SSH port forwards for the GUI. Local and dynamic forwards go through
 * start_listener, which borrows the session's connection, spawns a listener, releases the handle
 * and then hands the entry to register_forward, which files it under a fresh random UUID. Remote
 * forwards instead take an exclusive handle and ask the server to listen. If the session has gone
 * by the time an entry is registered, the new listener is stopped again. stop_forward removes an
 * entry before stopping it, and ssh_open/close_local_forward keep unlisted loopback forwards keyed
 * by listen address rather than by id.
 */
#include "api/forward_api.h"

#include <chrono>
#include <functional>

#include "ssh/ssh_sessions.h"
#include "async/blocking.h"
#include "bridge/memory_return.h"
#include "ssh/forwards.h"
#include "ssh/host.h"

namespace korvane::api {

using ssh::SshSessions;
using ssh::SshSession;
using ssh::kSessionNotFound;
using ssh::ForwardEntry;

namespace asio = boost::asio;

namespace {

// Upper bound handed to request_remote_forward; a ConnectionTimeout from it is reported as
// kRemoteForwardTimedOut rather than with the error's own text.
constexpr std::chrono::seconds kRemoteForwardLimit{15};
constexpr const char* kRemoteForwardTimedOut = "Timed out asking the server to open the remote forward";

// Used both when a forward starts and by list_forwards, so both report the same four fields for an
// entry.
FfiTunnel tunnel_of(const std::string& id, const ForwardEntry& entry) {
  return FfiTunnel{id, entry.kind, entry.listen_addr, entry.target};
}

// A listener's stop switch waits for its task to end.
asio::awaitable<void> stop_listener(std::function<void()> abort) {
  // Remote forward entries never get an abort function, so stop_forward hands this an empty one;
  // the check skips it.
  if (abort) co_await run_blocking(std::move(abort));
}

// Enters a started forward in the registry. A session removed while the
// forward started takes no entry: its listener is stopped again.
asio::awaitable<Result<FfiTunnel>> register_forward(ForwardEntry entry) {
  std::string id = ssh::uuid_text(ssh::random_uuid());
  FfiTunnel tunnel = tunnel_of(id, entry);
  // Copied before the entry is moved into the registry, so the listener can still be stopped if
  // add_forward refuses the entry.
  std::function<void()> abort = entry.abort;
  if (!SshSessions::get().add_forward(id, std::move(entry))) {
    co_await stop_listener(std::move(abort));
    co_return Err{std::string(kSessionNotFound)};
  }
  co_return tunnel;
}

asio::awaitable<Result<FfiTunnel>> start_listener(std::string session_id, std::string kind, std::string local_host,
                                                  uint16_t local_port, std::optional<std::string> remote_host,
                                                  uint16_t remote_port) {
  auto handle = SshSessions::get().session_for_call(session_id);
  // A failed session lookup returns its error unchanged, before any listener exists.
  if (!handle.ok()) co_return Err{std::move(handle.error())};
  // The wrapped handle has to be given back with release_handle once the spawn is done, on success
  // and failure alike.
  ssh::ConnectionUse use(std::move(*handle));
  // The remote host as given, also an IPv6 literal (no brackets).
  std::string target = remote_host ? *remote_host + ":" + std::to_string(remote_port) : std::string();
  // Exactly one of the two branches below assigns this, so it is always set when it is
  // dereferenced afterwards.
  std::optional<Result<ssh::SpawnedForward, KorvaneError>> spawned;
  if (remote_host) {
    spawned = co_await ssh::spawn_local_forward(use.connection(), std::move(local_host), local_port,
                                                std::move(*remote_host), remote_port);
  } else {
    spawned = co_await ssh::spawn_dynamic_forward(use.connection(), std::move(local_host), local_port);
  }
  // The handle is released before the result is checked, so a failed spawn gives it back too.
  co_await ssh::release_handle(std::move(use));
  if (!spawned->ok()) co_return Err{spawned->error().to_string()};
  ForwardEntry entry;
  entry.session_id = std::move(session_id);
  entry.kind = std::move(kind);
  entry.listen_addr = std::move((*spawned)->listen_addr);
  entry.target = std::move(target);
  entry.abort = std::move((*spawned)->abort);
  // Registration can still fail here if the session was removed while the listener was starting.
  co_return co_await register_forward(std::move(entry));
}

}  // namespace

asio::awaitable<Result<FfiTunnel>> start_local_forward(std::string session_id, std::string local_host,
                                                       uint16_t local_port, std::string remote_host,
                                                       uint16_t remote_port) {
  co_return co_await start_listener(std::move(session_id), "local", std::move(local_host), local_port,
                                    std::move(remote_host), remote_port);
}

asio::awaitable<Result<FfiTunnel>> start_dynamic_forward(std::string session_id, std::string local_host,
                                                         uint16_t local_port) {
  // The missing remote host selects the dynamic branch in start_listener; the port 0 is never read
  // there.
  co_return co_await start_listener(std::move(session_id), "dynamic", std::move(local_host), local_port, std::nullopt,
                                    0);
}

// The session's lock is an ordinary mutex that nothing holds across a network
// wait, so the request runs on a clone of the handle; the clone keeps the
// handle shared meanwhile, which turns away a second request on the session
// until this one is answered.
asio::awaitable<Result<FfiTunnel>> start_remote_forward(std::string session_id, std::string remote_host,
                                                        uint16_t remote_port, std::string local_host,
                                                        uint16_t local_port) {
  // Set inside the with_session callback; holding the shared pointer keeps the session's remote
  // forward table usable after that call returns.
  std::shared_ptr<ssh::RemoteForwards> forwards;
  auto use = SshSessions::get().with_session(session_id, [&](SshSession* session) -> Result<ssh::ConnectionUse> {
    if (!session) return Err{std::string(kSessionNotFound)};
    auto exclusive = ssh::exclusive_handle(session->handle());
    if (!exclusive.ok()) return Err{exclusive.error().to_string()};
    forwards = session->remote_forwards();
    return std::move(*exclusive);
  });
  if (!use.ok()) co_return Err{std::move(use.error())};
  // Waits at most kRemoteForwardLimit for the server's answer.
  auto requested = co_await ssh::request_remote_forward(use->connection(), forwards, remote_host, remote_port,
                                                        local_host, local_port, kRemoteForwardLimit);
  co_await ssh::release_handle(std::move(*use));
  if (!requested.ok()) {
    if (requested.error().kind == KorvaneError::Kind::ConnectionTimeout) {
      co_return Err{std::string(kRemoteForwardTimedOut)};
    }
    co_return Err{requested.error().to_string()};
  }
  ForwardEntry entry;
  entry.session_id = std::move(session_id);
  entry.kind = "remote";
  entry.listen_addr = remote_host + ":" + std::to_string(remote_port);
  entry.target = local_host + ":" + std::to_string(local_port);
  // The presence of this field is what tells stop_forward to cancel the forward on the server; no
  // abort function is set.
  entry.remote.emplace(std::move(remote_host), remote_port);
  co_return co_await register_forward(std::move(entry));
}

asio::awaitable<void> stop_forward(std::string forward_id) {
  auto& sessions = SshSessions::get();
  // Taking the entry out first means a second stop for the same id finds nothing and returns at
  // once.
  auto entry = sessions.take_forward(forward_id);
  if (!entry) co_return;
  co_await stop_listener(std::move(entry->abort));
  bridge::give_back_memory_after_close();
  if (!entry->remote) co_return;
  std::shared_ptr<ssh::Connection> handle;
  std::shared_ptr<ssh::RemoteForwards> forwards;
  // If the session is gone, forwards stays null and the server-side cancel is skipped.
  sessions.with_session(entry->session_id, [&](SshSession* session) {
    if (!session) return;
    handle = session->handle();
    forwards = session->remote_forwards();
  });
  if (!forwards) co_return;
  auto& [host, port] = *entry->remote;
  ssh::ConnectionUse use(std::move(handle));
  co_await ssh::cancel_remote_forward(use.connection(), forwards, host, port);
  co_await ssh::release_handle(std::move(use));
}

// With no session id, every registered forward is listed.
asio::awaitable<std::vector<FfiTunnel>> list_forwards(std::optional<std::string> session_id) {
  std::vector<FfiTunnel> tunnels;
  SshSessions::get().each_forward([&](const std::string& id, const ForwardEntry& entry) {
    if (!session_id || entry.session_id == *session_id) tunnels.push_back(tunnel_of(id, entry));
  });
  co_return tunnels;
}

asio::awaitable<Result<std::string>> ssh_open_local_forward(std::string session_id, std::string remote_host,
                                                            uint16_t remote_port) {
  auto handle = SshSessions::get().session_for_call(session_id);
  if (!handle.ok()) co_return Err{std::move(handle.error())};
  ssh::ConnectionUse use(std::move(*handle));
  // Port 0 on loopback lets the system choose a free port. The address actually bound comes back
  // in listen_addr, is returned to the caller and later serves as the key for
  // ssh_close_local_forward.
  auto spawned = co_await ssh::spawn_local_forward(use.connection(), "127.0.0.1", 0, std::move(remote_host),
                                                   remote_port);
  co_await ssh::release_handle(std::move(use));
  if (!spawned.ok()) co_return Err{spawned.error().to_string()};
  // Copied for the same reason as in register_forward: the original is moved into add_unlisted.
  std::function<void()> abort = spawned->abort;
  if (!SshSessions::get().add_unlisted(session_id, spawned->listen_addr, std::move(spawned->abort))) {
    co_await stop_listener(std::move(abort));
    co_return Err{std::string(kSessionNotFound)};
  }
  co_return std::move(spawned->listen_addr);
}

asio::awaitable<void> ssh_close_local_forward(std::string listen_addr) {
  // Whatever take_unlisted returns goes straight to stop_listener, which does nothing for an empty
  // function.
  co_await stop_listener(SshSessions::get().take_unlisted(listen_addr));
  bridge::give_back_memory_after_close();
}

}  // namespace korvane::api
