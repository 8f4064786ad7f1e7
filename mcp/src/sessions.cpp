/*
 * Keeps the SSH sessions and port forwards that outlive one tool call, in two maps, each guarded
 * by its own mutex. Sessions are keyed by the session's own UUID; tunnels are keyed by a fresh
 * random UUID and record the session they run through. Each method copies what it needs under a
 * lock and releases the lock before it awaits a command, a forward spawn, a disconnect or the
 * stopping of listeners. Disconnects and stops run on the blocking pool through run_blocking.
 * Closing a session first stops and forgets its tunnels, then disconnects the session itself.
 */
#include "sessions.h"

#include <fmt/format.h>

#include <vector>

#include "async/blocking.h"
#include "ssh/exec.h"

namespace korvane::mcp {

namespace asio = boost::asio;

namespace {

// Every listener binds the loopback interface only.
constexpr const char* kBindAddress = "127.0.0.1";

// Stopping waits for each listener's task, so it runs on the blocking pool.
asio::awaitable<void> stop_all(std::vector<std::function<void()>> stops) {
  // An empty list skips the trip to the blocking pool, which is the usual case when close() finds
  // no tunnels on a session.
  if (stops.empty()) co_return;
  // Capturing by reference works because `stops` lives in this coroutine's frame, which stays
  // alive across the co_await below.
  auto stop_them = [&stops] {
    for (auto& stop : stops) stop();
  };
  co_await run_blocking(stop_them);
}

}  // namespace

// The disconnect and the session's destruction both happen inside the job, so the session is gone
// by the time the co_await resumes.
asio::awaitable<void> release(std::unique_ptr<ssh::SshSession> session) {
  auto job = [&session] {
    session->disconnect();
    session.reset();
  };
  co_await run_blocking(job);
}

// The key is the session's own id, so inserting an id that is already kept replaces the old entry
// and drops its session; the returned text is the sessionId the tools hand out.
std::string SessionStore::insert(std::string host_id, std::string host, std::unique_ptr<ssh::SshSession> session) {
  ssh::Uuid id = session->id();
  std::lock_guard lock(sessions_mutex_);
  sessions_.insert_or_assign(id, SessionEntry{std::move(host_id), std::move(host), std::move(session)});
  return ssh::uuid_text(id);
}

std::optional<std::string> SessionStore::host_id(const ssh::Uuid& id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.host_id;
}

// The handle is copied while the lock is held, so the caller keeps its own reference after the
// lock is released, even if a concurrent close erases the entry.
Result<std::shared_ptr<ssh::Connection>> SessionStore::session_handle(const ssh::Uuid& id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Err{"unknown session id: " + ssh::uuid_text(id)};
  const auto& handle = it->second.session->handle();
  // A kept entry whose handle is empty yields the "Not connected" text rather than the unknown-id
  // error.
  if (!handle) return Err{KorvaneError::ssh_connection("Not connected").to_string()};
  return handle;
}

// The lookup takes the lock only inside session_handle; the command runs with no lock held, and
// both failure kinds come back as plain text.
asio::awaitable<Result<ssh::ExecReport>> SessionStore::exec(ssh::Uuid id, std::string command) {
  auto handle = session_handle(id);
  if (!handle) co_return Err{std::move(handle).error()};
  auto output = co_await ssh::exec_reporting(std::move(handle).value(), std::move(command));
  if (!output) co_return Err{output.error().to_string()};
  co_return std::move(output).value();
}

// Tunnels go first: those on this session are gathered and erased under tunnels_mutex_, and their
// stop functions run only after that lock is released.
asio::awaitable<bool> SessionStore::close(ssh::Uuid id) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(tunnels_mutex_);
    // erase returns the next iterator, so the loop advances by hand only for entries it keeps.
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
      if (it->second.session_id != id) {
        ++it;
        continue;
      }
      stops.push_back(std::move(it->second.stop));
      it = tunnels_.erase(it);
    }
  }
  co_await stop_all(std::move(stops));

  std::unique_ptr<ssh::SshSession> session;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(id);
    // By this point any tunnels on the id have already been stopped, so a false result can still
    // have stopped listeners.
    if (it == sessions_.end()) co_return false;
    session = std::move(it->second.session);
    sessions_.erase(it);
  }
  co_await release(std::move(session));
  co_return true;
}

// Entries come out in unordered_map iteration order, which is not stable between calls.
Json SessionStore::list() {
  Json sessions = Json::array();
  std::lock_guard lock(sessions_mutex_);
  for (const auto& [id, entry] : sessions_) {
    Json item = Json::object();
    item["sessionId"] = ssh::uuid_text(id);
    item["hostId"] = entry.host_id;
    item["host"] = entry.host;
    sessions.push_back(std::move(item));
  }
  return sessions;
}

// A spawn failure becomes its text. Unlike a session, a tunnel gets a fresh random id, and the
// forward's abort function is kept as its stop.
asio::awaitable<Result<OpenedTunnel>> SessionStore::keep_tunnel(ssh::Uuid session, std::string kind,
                                                                std::string target,
                                                                Result<ssh::SpawnedForward, KorvaneError> spawned) {
  if (!spawned) co_return Err{spawned.error().to_string()};
  ssh::Uuid id = ssh::random_uuid();
  OpenedTunnel opened{ssh::uuid_text(id), spawned->listen_addr};
  std::lock_guard lock(tunnels_mutex_);
  tunnels_.insert_or_assign(
      id, TunnelEntry{session, std::move(kind), spawned->listen_addr, std::move(target), std::move(spawned->abort)});
  co_return opened;
}

asio::awaitable<Result<OpenedTunnel>> SessionStore::open_local_tunnel(ssh::Uuid session, uint16_t local_port,
                                                                      std::string remote_host, uint16_t remote_port) {
  auto handle = session_handle(session);
  if (!handle) co_return Err{std::move(handle).error()};
  // The target is built before remote_host is moved into the spawn call, for example "db.internal"
  // and 5432 give "db.internal:5432".
  std::string target = fmt::format("{}:{}", remote_host, remote_port);
  std::string bind = kBindAddress;
  auto spawned = co_await ssh::spawn_local_forward(std::move(handle).value(), std::move(bind), local_port,
                                                   std::move(remote_host), remote_port);
  std::string kind = "local";
  co_return co_await keep_tunnel(session, std::move(kind), std::move(target), std::move(spawned));
}

asio::awaitable<Result<OpenedTunnel>> SessionStore::open_dynamic_tunnel(ssh::Uuid session, uint16_t local_port) {
  auto handle = session_handle(session);
  if (!handle) co_return Err{std::move(handle).error()};
  std::string bind = kBindAddress;
  auto spawned = co_await ssh::spawn_dynamic_forward(std::move(handle).value(), std::move(bind), local_port);
  std::string kind = "dynamic";
  // A dynamic forward has no fixed target, so its entry lists an empty string.
  co_return co_await keep_tunnel(session, std::move(kind), std::string(), std::move(spawned));
}

// The stop runs outside the lock, through stop_all as a one-element list.
asio::awaitable<bool> SessionStore::close_tunnel(ssh::Uuid id) {
  std::function<void()> stop;
  {
    std::lock_guard lock(tunnels_mutex_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) co_return false;
    stop = std::move(it->second.stop);
    tunnels_.erase(it);
  }
  std::vector<std::function<void()>> stops{std::move(stop)};
  co_await stop_all(std::move(stops));
  co_return true;
}

// Each listed tunnel names the session it runs through, by that session's id text.
Json SessionStore::list_tunnels() {
  Json tunnels = Json::array();
  std::lock_guard lock(tunnels_mutex_);
  for (const auto& [id, entry] : tunnels_) {
    Json item = Json::object();
    item["tunnelId"] = ssh::uuid_text(id);
    item["sessionId"] = ssh::uuid_text(entry.session_id);
    item["kind"] = entry.kind;
    item["listenAddr"] = entry.listen_addr;
    item["target"] = entry.target;
    tunnels.push_back(std::move(item));
  }
  return tunnels;
}

}  // namespace korvane::mcp
