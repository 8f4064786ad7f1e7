// What outlives a single tool call: the kept SSH sessions and the port
// forwards opened on them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/json.h"
#include "ssh/connection.h"
#include "ssh/exec.h"
#include "ssh/forwards.h"
#include "ssh/session.h"
#include "util/result.h"
#include "util/session_table.h"

namespace korvane::mcp {

// One kept session; dropping it drops the connection. Only close() touches
// `session`, once the entry has left the table.
struct SessionEntry {
  std::string host_id;  // the inventory id it was opened for
  std::string host;     // the host's display name then
  std::shared_ptr<ssh::Connection> handle;  // the session's connection as kept
  std::unique_ptr<ssh::SshSession> session;
};

// One open port forward. Its listener runs on a task of its own, which holds
// a share of the session's connection.
struct TunnelEntry {
  ssh::Uuid session_id;
  std::string kind;         // "local" or "dynamic"
  std::string listen_addr;  // as bound: "127.0.0.1:40123"
  std::string target;       // "host:port" of a local forward, empty for a dynamic one
  // Closes the listener and waits for its task to let go: off the runtime
  // threads only. Connections already forwarded go on.
  std::function<void()> stop;
};

struct OpenedTunnel {
  std::string id;
  std::string listen_addr;
};

// Disconnects and releases a session on the blocking pool: releasing waits
// for the connection's goodbye (up to its grace period on a stuck peer),
// which is no work for a runtime thread.
boost::asio::awaitable<void> release(std::unique_ptr<ssh::SshSession> session);

// Exactly one per process: the request loop creates it at start-up and hands
// it to every tool call; nothing of it is ever saved. Each table has its own
// lock, held for map work only: never across a command, a bind or a
// disconnect, and never both at once.
class SessionStore {
 public:
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Keeps the session under its own id, which it returns.
  std::string insert(std::string host_id, std::string host, std::unique_ptr<ssh::SshSession> session);
  // The inventory id of a kept session.
  std::optional<std::string> host_id(const ssh::Uuid& id);
  // The kept session's connection; "unknown session id: <id>", or the
  // error's text for a session without a connection or whose connection
  // has ended, otherwise.
  Result<std::shared_ptr<ssh::Connection>> session_handle(const ssh::Uuid& id);
  // Runs one command on a new channel of the kept connection, without the
  // lock held, until it ends or `until` completes (ssh::exec_reporting);
  // the error side is the text the tool reports.
  boost::asio::awaitable<Result<ssh::ExecReport>> exec(ssh::Uuid id, std::string command,
                                                       std::function<boost::asio::awaitable<void>()> until);
  // Stops the session's tunnels, then disconnects and forgets it; false when
  // no such session was kept.
  boost::asio::awaitable<bool> close(ssh::Uuid id);
  // Closes every kept session and tunnel as close() does, for the server's
  // end: left to the store's destructor, the last shares of the connections
  // would be dropped on a runtime thread, each waiting there for its
  // connection's thread.
  boost::asio::awaitable<void> close_all();
  // {"sessionId", "hostId", "host", "connected"} for every kept session;
  // "connected" is false once the server or the network ended it.
  Json list();

  // Listens on 127.0.0.1:local_port (0: any free port) and carries each
  // connection through the session to remote_host:remote_port as the server
  // sees it. The error side is the text the tool reports.
  boost::asio::awaitable<Result<OpenedTunnel>> open_local_tunnel(ssh::Uuid session, uint16_t local_port,
                                                                 std::string remote_host, uint16_t remote_port);
  // The same with a SOCKS5 proxy on the listener.
  boost::asio::awaitable<Result<OpenedTunnel>> open_dynamic_tunnel(ssh::Uuid session, uint16_t local_port);
  // Stops and forgets a tunnel; false when none had this id.
  boost::asio::awaitable<bool> close_tunnel(ssh::Uuid id);
  // {"tunnelId", "sessionId", "kind", "listenAddr", "target"} for every tunnel.
  Json list_tunnels();

 private:
  boost::asio::awaitable<Result<OpenedTunnel>> keep_tunnel(ssh::Uuid session, std::string kind, std::string target,
                                                           Result<ssh::SpawnedForward, KorvaneError> spawned);

  SessionTable<SessionEntry, ssh::Uuid> sessions_;
  SessionTable<TunnelEntry, ssh::Uuid> tunnels_;
};

}  // namespace korvane::mcp
