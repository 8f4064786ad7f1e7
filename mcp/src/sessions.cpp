#include "sessions.h"

#include "ssh/exec.h"

namespace korvane::mcp {

namespace asio = boost::asio;

std::string SessionStore::insert(std::string host_id, std::string host, std::unique_ptr<ssh::SshSession> session) {
  ssh::Uuid id = session->id();
  std::lock_guard lock(mutex_);
  sessions_.insert_or_assign(id, SessionEntry{std::move(host_id), std::move(host), std::move(session)});
  return ssh::uuid_text(id);
}

std::optional<std::string> SessionStore::host_id(const ssh::Uuid& id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.host_id;
}

Result<std::shared_ptr<ssh::Connection>> SessionStore::session_handle(const ssh::Uuid& id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Err{"unknown session id: " + ssh::uuid_text(id)};
  const auto& handle = it->second.session->handle();
  if (!handle) return Err{KorvaneError::ssh_connection("Not connected").to_string()};
  return handle;
}

asio::awaitable<Result<std::string>> SessionStore::exec(ssh::Uuid id, std::string command) {
  auto handle = session_handle(id);
  if (!handle) co_return Err{std::move(handle).error()};
  auto output = co_await ssh::exec_on_handle(std::move(handle).value(), std::move(command));
  if (!output) co_return Err{output.error().to_string()};
  co_return std::move(output).value();
}

bool SessionStore::close(const ssh::Uuid& id) {
  std::unique_ptr<ssh::SshSession> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    session = std::move(it->second.session);
    sessions_.erase(it);
  }
  session->disconnect();
  return true;
}

Json SessionStore::list() {
  Json sessions = Json::array();
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : sessions_) {
    Json item = Json::object();
    item["sessionId"] = ssh::uuid_text(id);
    item["hostId"] = entry.host_id;
    item["host"] = entry.host;
    sessions.push_back(std::move(item));
  }
  return sessions;
}

}  // namespace korvane::mcp
