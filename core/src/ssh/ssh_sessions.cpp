#include "ssh/ssh_sessions.h"

#include "util/process_wide.h"

namespace korvane::ssh {

void Removed::finish() {
  for (auto& abort : aborts) abort();
  aborts.clear();
  for (auto& session : sessions) session->disconnect();
  sessions.clear();
}

SshSessions& SshSessions::get() { return process_wide<SshSessions>(); }

Result<std::unique_ptr<ssh::SshSession>> SshSessions::begin_session_operation(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (table_.connecting.contains(id)) return Err{std::string(kOperationInProgress)};
  auto it = table_.sessions.find(id);
  if (it == table_.sessions.end()) return Err{std::string(kSessionNotFound)};
  auto session = std::move(it->second);
  table_.sessions.erase(it);
  table_.connecting[id] = false;
  return session;
}

std::unique_ptr<ssh::SshSession> SshSessions::store_session(const std::string& id,
                                                           std::unique_ptr<ssh::SshSession> session) {
  std::lock_guard lock(mutex_);
  auto mark = table_.connecting.find(id);
  bool dropped = mark == table_.connecting.end() || mark->second;
  if (mark != table_.connecting.end()) table_.connecting.erase(mark);
  if (dropped) return session;
  table_.sessions[id] = std::move(session);
  return nullptr;
}

Result<std::shared_ptr<ssh::Connection>> SshSessions::session_for_call(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = table_.sessions.find(id);
  if (it == table_.sessions.end()) return Err{std::string(kSessionNotFound)};
  if (!it->second->handle()) return Err{KorvaneError::ssh_connection("Not connected").to_string()};
  return it->second->handle();
}

Result<std::shared_ptr<ssh::SftpClient>> SshSessions::session_sftp(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = table_.sessions.find(id);
  if (it == table_.sessions.end()) return Err{std::string(kSessionNotFound)};
  auto sftp = it->second->sftp_handle();
  if (!sftp) return Err{sftp.error().to_string()};
  return std::move(*sftp);
}

namespace {

// Takes the session's entries out of a map of forwards, keeping their stop
// switches.
template <class Map>
void take_forwards(Map& forwards, const std::string& id, Removed& removed) {
  std::erase_if(forwards, [&](auto& item) {
    if (item.second.session_id != id) return false;
    if (item.second.abort) removed.aborts.push_back(std::move(item.second.abort));
    return true;
  });
}

}  // namespace

void remove_session(SshSessionTable& table, const std::string& id, Removed& removed) {
  if (auto it = table.sessions.find(id); it != table.sessions.end()) {
    removed.sessions.push_back(std::move(it->second));
    table.sessions.erase(it);
  }
  take_forwards(table.forwards, id, removed);
  take_forwards(table.unlisted, id, removed);
}

}  // namespace korvane::ssh
