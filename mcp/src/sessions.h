// What outlives a single tool call: the kept SSH sessions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/functional/hash.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "json.h"
#include "ssh/connection.h"
#include "ssh/session.h"
#include "util/result.h"

namespace korvane::mcp {

// One kept session; dropping it drops the connection.
struct SessionEntry {
  std::string host_id;  // the inventory id it was opened for
  std::string host;     // the host's display name then
  std::unique_ptr<ssh::SshSession> session;
};

// Exactly one per process: the request loop creates it at start-up and hands
// it to every tool call; nothing of it is ever saved. The lock guards map
// work only and is never held across a command or a disconnect.
class SessionStore {
 public:
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Keeps the session under its own id, which it returns.
  std::string insert(std::string host_id, std::string host, std::unique_ptr<ssh::SshSession> session);
  // The inventory id of a kept session.
  std::optional<std::string> host_id(const ssh::Uuid& id);
  // The kept session's connection; "unknown session id: <id>" or the
  // "Not connected" error's text otherwise.
  Result<std::shared_ptr<ssh::Connection>> session_handle(const ssh::Uuid& id);
  // Runs one command on a new channel of the kept connection, without the
  // lock held; the error side is the text the tool reports.
  boost::asio::awaitable<Result<std::string>> exec(ssh::Uuid id, std::string command);
  // Disconnects and forgets a kept session; false when none was kept.
  bool close(const ssh::Uuid& id);
  // {"sessionId", "hostId", "host"} for every kept session.
  Json list();

 private:
  std::mutex mutex_;
  std::unordered_map<ssh::Uuid, SessionEntry, boost::hash<ssh::Uuid>> sessions_;
};

}  // namespace korvane::mcp
