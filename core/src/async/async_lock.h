// A lock for coroutines: waiting for it suspends the coroutine, not its
// thread, and waiters get it in the order they asked. Safe to use from the
// runtime's several threads (a plain mutex guards its state for a moment).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace korvane {

class AsyncLock {
 public:
  // Holds the lock until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_;
  };

  // The lock must outlive every guard and waiter.
  boost::asio::awaitable<Guard> lock() {
    namespace asio = boost::asio;
    auto initiation = [this](auto handler) {
      // std::function wants a copyable callable; the handler is move-only.
      auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [waiting] { asio::post(asio::get_associated_executor(*waiting), [waiting] { (*waiting)(); }); };
      std::unique_lock state(mutex_);
      if (held_) {
        waiters_.push_back(std::move(resume));
        return;
      }
      held_ = true;
      state.unlock();
      resume();
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  // Hands the lock to the first waiter, or frees it.
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard state(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace korvane
