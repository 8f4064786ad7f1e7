// The process-wide table of SSH sessions, keyed by session id, with the
// registry of port forwards and the marks of sessions taken out for a long
// operation (connect, agent sign-in, opening a shell).
//
// The lock is an ordinary mutex held only for map work and handle clones:
// nothing under it waits on the network (keystrokes and window changes are
// queued to the connection's own thread), so one stalled peer never holds
// the SSH calls of other sessions.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ssh/session.h"
#include "util/result.h"

namespace korvane::ssh {

// One registered port forward.
struct ForwardEntry {
  std::string session_id;
  std::string kind;  // "local", "remote" or "dynamic"
  std::string listen_addr;
  std::string target;
  std::optional<std::pair<std::string, uint32_t>> remote;  // remote forwards: the requested binding
  std::function<void()> abort;                             // local and dynamic forwards: stops the listener
};

inline constexpr const char* kSessionNotFound = "Session not found";
inline constexpr const char* kOperationInProgress = "A connection operation is already in progress for this session";
inline constexpr const char* kConnectionClosed = "Connection closed";

// A local forward the GUI opens for itself, outside the registry: it ends
// with its session all the same.
struct UnlistedForward {
  std::string session_id;
  std::function<void()> abort;  // stops the listener
};

struct SshSessionTable {
  std::unordered_map<std::string, std::unique_ptr<ssh::SshSession>> sessions;
  std::unordered_map<std::string, ForwardEntry> forwards;
  std::unordered_map<std::string, UnlistedForward> unlisted;  // by listen address
  // Ids taken out for a long operation; true once a disconnect asked for
  // the session to be dropped when the operation ends.
  std::unordered_map<std::string, bool> connecting;
};

// What remove_session took out: to be stopped and disconnected after the
// table's lock is released.
struct Removed {
  std::vector<std::unique_ptr<ssh::SshSession>> sessions;
  std::vector<std::function<void()>> aborts;
  // Stops the forwards' listeners, then disconnects the sessions.
  void finish();
};

class SshSessions {
 public:
  static SshSessions& get();

  // Runs f(table) under the lock; f must not wait.
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mutex_);
    return f(table_);
  }

  Result<std::unique_ptr<ssh::SshSession>> begin_session_operation(const std::string& id);
  // Always called after begin_session_operation, whatever the outcome.
  // Returns the session when a disconnect asked for it meanwhile: the caller
  // disconnects it.
  std::unique_ptr<ssh::SshSession> store_session(const std::string& id, std::unique_ptr<ssh::SshSession> session);
  Result<std::shared_ptr<ssh::Connection>> session_for_call(const std::string& id);
  // The session's SFTP client: "Session not found" or "SFTP error: SFTP not
  // initialized".
  Result<std::shared_ptr<ssh::SftpClient>> session_sftp(const std::string& id);

 private:
  std::mutex mutex_;
  SshSessionTable table_;
};

// Under the lock: takes the session (if any) and its forwards out of the table.
void remove_session(SshSessionTable& table, const std::string& id, Removed& removed);

}  // namespace korvane::ssh
