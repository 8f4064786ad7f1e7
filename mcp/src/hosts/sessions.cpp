/*
 * Keeps the SSH sessions and the port forwards opened on them in two tables keyed by id, and does
 * the slow parts of ending them off the runtime threads. insert stores a signed-in session
 * together with its connection. session_handle checks that the connection still lives before exec
 * or a new tunnel uses it, and keep_tunnel records a spawned forward along with its stop function.
 * close stops a session's tunnels before it drops the session, so their listeners let go of their
 * shares of the connection first. Stopping listeners and disconnecting both go through
 * run_blocking, because each waits on another thread.
 */
#include "hosts/sessions.h"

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
asio::awaitable<void> stop_all(std::vector<std::shared_ptr<TunnelEntry>> tunnels) {
  // With nothing to stop, no job is sent to the blocking pool.
  if (tunnels.empty()) co_return;
  // Capturing by reference holds because the job is awaited, so `tunnels` outlives it.
  auto stop_them = [&tunnels] {
    for (const auto& tunnel : tunnels) tunnel->stop();
  };
  co_await run_blocking(stop_them);
}

// As release(), for a session the store kept: the entry holds a share of the
// connection too, and whichever share goes last waits for the connection's
// thread, so the entry's share is dropped on the blocking pool as well.
asio::awaitable<void> release_entry(std::shared_ptr<SessionEntry> entry) {
  auto job = [&entry] {
    entry->session->disconnect();
    entry.reset();
  };
  co_await run_blocking(job);
}

}  // namespace

// The reset happens inside the job, so the session is destroyed on the pool rather than when this
// frame ends on a runtime thread.
asio::awaitable<void> release(std::unique_ptr<ssh::SshSession> session) {
  auto job = [&session] {
    session->disconnect();
    session.reset();
  };
  co_await run_blocking(job);
}

std::string SessionStore::insert(std::string host_id, std::string host, std::unique_ptr<ssh::SshSession> session) {
  // The id and handle are read before `session` is moved into the entry.
  ssh::Uuid id = session->id();
  auto handle = session->handle();
  sessions_.put(id, std::make_shared<SessionEntry>(
                        SessionEntry{std::move(host_id), std::move(host), std::move(handle), std::move(session)}));
  // The id's text form is what callers hand back, and it is parsed into the same key.
  return ssh::uuid_text(id);
}

std::optional<std::string> SessionStore::host_id(const ssh::Uuid& id) {
  auto entry = sessions_.find(id);
  if (!entry) return std::nullopt;
  return entry->host_id;
}

Result<std::shared_ptr<ssh::Connection>> SessionStore::session_handle(const ssh::Uuid& id) {
  auto entry = sessions_.find(id);
  if (!entry) return Err{"unknown session id: " + ssh::uuid_text(id)};
  if (!entry->handle) return Err{KorvaneError::ssh_connection("Not connected").to_string()};
  // A forward opened on it would listen and then drop every connection.
  if (entry->handle->is_closed()) {
    return Err{KorvaneError::ssh_connection(
                   "the session's connection has ended; close it with session_close and open a new one")
                   .to_string()};
  }
  return entry->handle;
}

asio::awaitable<Result<ssh::ExecReport>> SessionStore::exec(ssh::Uuid id, std::string command,
                                                            std::function<asio::awaitable<void>()> until) {
  // The returned share keeps the connection object alive while the command runs, even if close()
  // removes the entry meanwhile.
  auto handle = session_handle(id);
  if (!handle) co_return Err{std::move(handle).error()};
  auto output = co_await ssh::exec_reporting(std::move(handle).value(), std::move(command), std::move(until));
  if (!output) co_return Err{output.error().to_string()};
  co_return std::move(output).value();
}

asio::awaitable<bool> SessionStore::close(ssh::Uuid id) {
  // Tunnels are removed and stopped even when no session has this id, and that case still returns
  // false.
  auto tunnels =
      tunnels_.remove_where([&](const ssh::Uuid&, const TunnelEntry& tunnel) { return tunnel.session_id == id; });
  co_await stop_all(std::move(tunnels));

  auto entry = sessions_.remove(id);
  // An unknown id, or a second close of the same one, finds nothing here.
  if (!entry) co_return false;
  co_await release_entry(std::move(entry));
  co_return true;
}

asio::awaitable<void> SessionStore::close_all() {
  // Every tunnel goes first, so close() below finds none left to stop.
  co_await stop_all(tunnels_.remove_where([](const ssh::Uuid&, const TunnelEntry&) { return true; }));
  // Ids are copied out first because close() removes entries from the table being walked.
  std::vector<ssh::Uuid> ids;
  for (const auto& [id, entry] : sessions_.entries()) ids.push_back(id);
  for (const auto& id : ids) co_await close(id);
}

Json SessionStore::list() {
  Json sessions = Json::array();
  for (const auto& [id, entry] : sessions_.entries()) {
    Json item = Json::object();
    item["sessionId"] = ssh::uuid_text(id);
    item["hostId"] = entry->host_id;
    item["host"] = entry->host;
    // An entry counts as connected only with a handle that has not closed.
    item["connected"] = entry->handle && !entry->handle->is_closed();
    sessions.push_back(std::move(item));
  }
  return sessions;
}

asio::awaitable<Result<OpenedTunnel>> SessionStore::keep_tunnel(ssh::Uuid session, std::string kind,
                                                                std::string target,
                                                                Result<ssh::SpawnedForward, KorvaneError> spawned) {
  // A failed spawn is reported as its text, and nothing is stored.
  if (!spawned) co_return Err{spawned.error().to_string()};
  ssh::Uuid id = ssh::random_uuid();
  OpenedTunnel opened{ssh::uuid_text(id), spawned->listen_addr};
  // The forward's abort becomes the entry's stop, which stop_all later calls on the blocking pool.
  tunnels_.put(id, std::make_shared<TunnelEntry>(TunnelEntry{session, std::move(kind), spawned->listen_addr,
                                                             std::move(target), std::move(spawned->abort)}));
  co_return opened;
}

asio::awaitable<Result<OpenedTunnel>> SessionStore::open_local_tunnel(ssh::Uuid session, uint16_t local_port,
                                                                      std::string remote_host, uint16_t remote_port) {
  auto handle = session_handle(session);
  if (!handle) co_return Err{std::move(handle).error()};
  // The target is formatted before remote_host is moved, e.g. "db" and 5432 give "db:5432".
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
  // A dynamic forward has no fixed target, so the entry's target stays empty.
  co_return co_await keep_tunnel(session, std::move(kind), std::string(), std::move(spawned));
}

asio::awaitable<bool> SessionStore::close_tunnel(ssh::Uuid id) {
  auto tunnel = tunnels_.remove(id);
  if (!tunnel) co_return false;
  // A one-entry vector lets the single tunnel reuse stop_all's off-runtime stopping.
  std::vector<std::shared_ptr<TunnelEntry>> stopped{std::move(tunnel)};
  co_await stop_all(std::move(stopped));
  co_return true;
}

Json SessionStore::list_tunnels() {
  Json tunnels = Json::array();
  for (const auto& [id, entry] : tunnels_.entries()) {
    Json item = Json::object();
    item["tunnelId"] = ssh::uuid_text(id);
    item["sessionId"] = ssh::uuid_text(entry->session_id);
    item["kind"] = entry->kind;
    item["listenAddr"] = entry->listen_addr;
    item["target"] = entry->target;
    tunnels.push_back(std::move(item));
  }
  return tunnels;
}

}  // namespace korvane::mcp
