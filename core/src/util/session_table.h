// SessionTable<S, Key>: a map from session ids to shared sessions behind one
// lock. The lock covers only map work; callers work on the session they got
// after it is released, and a session that leaves the table is destroyed by
// whoever drops it last, outside the lock. So a close that waits (for running
// queries, a peer's goodbye, a listener's task) happens after the session
// left the table and holds up no call on another session.
//
// The library's tables are process-wide (process_wide<SessionTable<S>>());
// the MCP server keeps its tables in its session store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

template <class Session, class Key = std::string>
class SessionTable {
 public:
  using Entry = std::pair<Key, std::shared_ptr<Session>>;

  std::shared_ptr<Session> find(const Key& id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  // Stores the session and hands back the one it replaces, if any.
  std::shared_ptr<Session> put(const Key& id, std::shared_ptr<Session> session) {
    std::lock_guard lock(mutex_);
    return std::exchange(sessions_[id], std::move(session));
  }
  std::shared_ptr<Session> remove(const Key& id) {
    std::lock_guard lock(mutex_);
    auto node = sessions_.extract(id);
    return node ? std::move(node.mapped()) : nullptr;
  }
  // Removes the session under `id` only if goes(session) says so, which
  // decides with the lock held (so nothing can replace the session between
  // the test and the removal): map work only.
  template <class Pred>
  std::shared_ptr<Session> remove_if(const Key& id, Pred goes) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !goes(*it->second)) return nullptr;
    auto removed = std::move(it->second);
    sessions_.erase(it);
    return removed;
  }
  // Removes every session for which goes(id, session) holds, under one
  // hold of the lock.
  template <class Pred>
  std::vector<std::shared_ptr<Session>> remove_where(Pred goes) {
    std::vector<std::shared_ptr<Session>> removed;
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (goes(it->first, *it->second)) {
        removed.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  }
  // Every id with its session, in id order, as they were at one moment.
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return {sessions_.begin(), sessions_.end()};
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::shared_ptr<Session>> sessions_;
};

}  // namespace korvane
