// SessionTable<S>: a process-wide map from the GUI's session ids to shared
// sessions behind one lock. The lock covers only the look-up; callers work
// on the session they got after it is released, and a session that leaves
// the table is destroyed by whoever drops it last, outside the lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace korvane {

template <class Session>
class SessionTable {
 public:
  std::shared_ptr<Session> find(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  // Stores the session and hands back the one it replaces, if any.
  std::shared_ptr<Session> put(const std::string& session_id, std::shared_ptr<Session> session) {
    std::lock_guard lock(mutex_);
    return std::exchange(sessions_[session_id], std::move(session));
  }
  std::shared_ptr<Session> remove(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto node = sessions_.extract(session_id);
    return node ? std::move(node.mapped()) : nullptr;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace korvane
