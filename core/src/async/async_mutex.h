// A lock that coroutines wait for without blocking a runtime thread, for
// state used across I/O (one kept connection shared by concurrent tasks).
// Safe from the runtime's several threads; the lock must outlive its guards
// and waiters.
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

class AsyncMutex {
 public:
  // Holds the lock until destroyed.
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  // Waits in turn (first come, first served) and takes the lock.
  boost::asio::awaitable<Guard> lock() {
    namespace asio = boost::asio;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto waiter = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [waiter] {
            auto exec = asio::get_associated_executor(*waiter);
            asio::post(exec, [waiter] { (*waiter)(); });
          };
          std::unique_lock lock(mutex_);
          if (held_) {
            waiters_.push_back(std::move(resume));
            return;
          }
          held_ = true;
          lock.unlock();
          resume();
        },
        asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  // Hands the lock straight to the next waiter, if any.
  void unlock() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    next();
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace korvane
