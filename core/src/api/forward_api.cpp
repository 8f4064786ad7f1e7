#include "api/forward_api.h"

#include <chrono>
#include <functional>

#include "ssh/ssh_sessions.h"
#include "async/blocking.h"
#include "ssh/forwards.h"
#include "ssh/host.h"

namespace korvane::api {

using ssh::SshSessions;
using ssh::SshSessionTable;
using ssh::kSessionNotFound;
using ssh::ForwardEntry;
using ssh::UnlistedForward;

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kRemoteForwardLimit{15};
constexpr const char* kRemoteForwardTimedOut = "Timed out asking the server to open the remote forward";

// A session counts as present while it is in the table or out for a long
// operation that no disconnect cancelled: it comes back with its forwards.
bool session_present(const SshSessionTable& table, const std::string& id) {
  if (table.sessions.contains(id)) return true;
  auto mark = table.connecting.find(id);
  return mark != table.connecting.end() && !mark->second;
}

FfiTunnel tunnel_of(const std::string& id, const ForwardEntry& entry) {
  return FfiTunnel{id, entry.kind, entry.listen_addr, entry.target};
}

// A listener's stop switch waits for its task to end.
asio::awaitable<void> stop_listener(std::function<void()> abort) {
  if (abort) co_await run_blocking(std::move(abort));
}

// Enters a started forward in the registry. A session removed while the
// forward started takes no entry: its listener is stopped again.
asio::awaitable<Result<FfiTunnel>> register_forward(ForwardEntry entry) {
  std::string id = ssh::uuid_text(ssh::random_uuid());
  FfiTunnel tunnel = tunnel_of(id, entry);
  std::function<void()> abort = entry.abort;
  bool stored = SshSessions::get().locked([&](SshSessionTable& table) {
    if (!session_present(table, entry.session_id)) return false;
    table.forwards.emplace(id, std::move(entry));
    return true;
  });
  if (!stored) {
    co_await stop_listener(std::move(abort));
    co_return Err{std::string(kSessionNotFound)};
  }
  co_return tunnel;
}

asio::awaitable<Result<FfiTunnel>> start_listener(std::string session_id, std::string kind, std::string local_host,
                                                  uint16_t local_port, std::optional<std::string> remote_host,
                                                  uint16_t remote_port) {
  auto handle = SshSessions::get().session_for_call(session_id);
  if (!handle.ok()) co_return Err{std::move(handle.error())};
  ssh::ConnectionUse use(std::move(*handle));
  // The remote host as given, also an IPv6 literal (no brackets).
  std::string target = remote_host ? *remote_host + ":" + std::to_string(remote_port) : std::string();
  std::optional<Result<ssh::SpawnedForward, KorvaneError>> spawned;
  if (remote_host) {
    spawned = co_await ssh::spawn_local_forward(use.connection(), std::move(local_host), local_port,
                                                std::move(*remote_host), remote_port);
  } else {
    spawned = co_await ssh::spawn_dynamic_forward(use.connection(), std::move(local_host), local_port);
  }
  co_await ssh::release_handle(std::move(use));
  if (!spawned->ok()) co_return Err{spawned->error().to_string()};
  ForwardEntry entry;
  entry.session_id = std::move(session_id);
  entry.kind = std::move(kind);
  entry.listen_addr = std::move((*spawned)->listen_addr);
  entry.target = std::move(target);
  entry.abort = std::move((*spawned)->abort);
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
  co_return co_await start_listener(std::move(session_id), "dynamic", std::move(local_host), local_port, std::nullopt,
                                    0);
}

// The table's lock is an ordinary mutex that nothing holds across a network
// wait, so the request runs on a clone of the handle; the clone keeps the
// handle shared meanwhile, which turns away a second request on the session
// until this one is answered.
asio::awaitable<Result<FfiTunnel>> start_remote_forward(std::string session_id, std::string remote_host,
                                                        uint16_t remote_port, std::string local_host,
                                                        uint16_t local_port) {
  std::shared_ptr<ssh::RemoteForwards> forwards;
  auto use = SshSessions::get().locked([&](SshSessionTable& table) -> Result<ssh::ConnectionUse> {
    auto it = table.sessions.find(session_id);
    if (it == table.sessions.end()) return Err{std::string(kSessionNotFound)};
    auto exclusive = ssh::exclusive_handle(it->second->handle());
    if (!exclusive.ok()) return Err{exclusive.error().to_string()};
    forwards = it->second->remote_forwards();
    return std::move(*exclusive);
  });
  if (!use.ok()) co_return Err{std::move(use.error())};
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
  entry.remote.emplace(std::move(remote_host), remote_port);
  co_return co_await register_forward(std::move(entry));
}

asio::awaitable<void> stop_forward(std::string forward_id) {
  auto& sessions = SshSessions::get();
  auto entry = sessions.locked([&](SshSessionTable& table) -> std::optional<ForwardEntry> {
    auto it = table.forwards.find(forward_id);
    if (it == table.forwards.end()) return std::nullopt;
    ForwardEntry taken = std::move(it->second);
    table.forwards.erase(it);
    return taken;
  });
  if (!entry) co_return;
  co_await stop_listener(std::move(entry->abort));
  if (!entry->remote) co_return;
  std::shared_ptr<ssh::Connection> handle;
  std::shared_ptr<ssh::RemoteForwards> forwards;
  sessions.locked([&](SshSessionTable& table) {
    auto it = table.sessions.find(entry->session_id);
    if (it == table.sessions.end()) return;
    handle = it->second->handle();
    forwards = it->second->remote_forwards();
  });
  if (!forwards) co_return;
  auto& [host, port] = *entry->remote;
  ssh::ConnectionUse use(std::move(handle));
  co_await ssh::cancel_remote_forward(use.connection(), forwards, host, port);
  co_await ssh::release_handle(std::move(use));
}

asio::awaitable<std::vector<FfiTunnel>> list_forwards(std::optional<std::string> session_id) {
  co_return SshSessions::get().locked([&](SshSessionTable& table) {
    std::vector<FfiTunnel> tunnels;
    for (const auto& [id, entry] : table.forwards) {
      if (!session_id || entry.session_id == *session_id) tunnels.push_back(tunnel_of(id, entry));
    }
    return tunnels;
  });
}

asio::awaitable<Result<std::string>> ssh_open_local_forward(std::string session_id, std::string remote_host,
                                                            uint16_t remote_port) {
  auto handle = SshSessions::get().session_for_call(session_id);
  if (!handle.ok()) co_return Err{std::move(handle.error())};
  ssh::ConnectionUse use(std::move(*handle));
  auto spawned = co_await ssh::spawn_local_forward(use.connection(), "127.0.0.1", 0, std::move(remote_host),
                                                   remote_port);
  co_await ssh::release_handle(std::move(use));
  if (!spawned.ok()) co_return Err{spawned.error().to_string()};
  std::function<void()> abort = spawned->abort;
  bool stored = SshSessions::get().locked([&](SshSessionTable& table) {
    if (!session_present(table, session_id)) return false;
    // Only a listener that ended by itself can have left the same text
    // behind; its switch is forgotten.
    table.unlisted[spawned->listen_addr] = UnlistedForward{session_id, std::move(spawned->abort)};
    return true;
  });
  if (!stored) {
    co_await stop_listener(std::move(abort));
    co_return Err{std::string(kSessionNotFound)};
  }
  co_return std::move(spawned->listen_addr);
}

asio::awaitable<void> ssh_close_local_forward(std::string listen_addr) {
  std::function<void()> abort = SshSessions::get().locked([&](SshSessionTable& table) -> std::function<void()> {
    auto node = table.unlisted.extract(listen_addr);
    return node ? std::move(node.mapped().abort) : nullptr;
  });
  co_await stop_listener(std::move(abort));
}

}  // namespace korvane::api
