/*
 * A key's map entry marks a running call. submit either starts a call at once or queues it, and
 * next, run when a Turn is dropped, starts the oldest waiting call or removes the key.
 */
#include "bridge/call_order.h"

#include "util/process_wide.h"

namespace korvane::bridge {

CallOrder& CallOrder::get() { return process_wide<CallOrder>(); }

void CallOrder::submit(std::string key, Start start) {
  {
    std::lock_guard lock(mutex_);
    auto [it, idle] = waiting_.try_emplace(key);
    if (!idle) {
      it->second.push_back(std::move(start));
      return;
    }
  }
  // start runs outside the lock, so it may submit again or drop its Turn, which locks inside next,
  // without deadlocking.
  start(Turn(*this, std::move(key)));
}

void CallOrder::next(const std::string& key) {
  Start start;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(key);
    if (it->second.empty()) {
      waiting_.erase(it);
      return;
    }
    start = std::move(it->second.front());
    it->second.pop_front();
  }
  start(Turn(*this, key));
}

}  // namespace korvane::bridge
