// Calls that must take effect in the order they were made: the input of one
// session (keystrokes, pointer events, the clipboard set before the key that
// pastes it), and the open and close of one session, so that a close made
// while the open runs closes what it opened. Every call is a job of the
// worker pool or a task of the runtime, and those run side by side, so two
// writes made back to back could otherwise reach the session in either
// order. The export queues the call's start here on the caller's thread,
// under the session's key, before it returns; each call of a key starts only
// once the one before it finished.
#pragma once

#include <deque>
#include <functional>
#include <utility>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvane::bridge {

class CallOrder {
 public:
  // A call's hold on its key: the next call of the key starts when the turn
  // is dropped, whether the call succeeded, failed or was unwound.
  class Turn {
   public:
    Turn(CallOrder& order, std::string key) : order_(&order), key_(std::move(key)) {}
    Turn(Turn&& other) noexcept : order_(std::exchange(other.order_, nullptr)), key_(std::move(other.key_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (order_) order_->next(key_);
    }

   private:
    CallOrder* order_;
    std::string key_;
  };
  using Start = std::function<void(Turn)>;

  // The one order of the process (see util/process_wide.h).
  static CallOrder& get();

  // Starts the call now when no call of `key` runs, else after the calls of
  // `key` queued before it. Never waits for a call.
  void submit(std::string key, Start start);

 private:
  void next(const std::string& key);

  std::mutex mutex_;
  // A key is present while one of its calls runs; its queue holds the calls
  // waiting for their turn.
  std::unordered_map<std::string, std::deque<Start>> waiting_;
};

}  // namespace korvane::bridge
