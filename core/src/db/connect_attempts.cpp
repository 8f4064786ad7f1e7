/*
 * A CloseSignal is a steady_timer set never to expire; raising it moves the expiry to the earliest
 * time, which ends any pending wait and makes later waits finish at once. ConnectAttempts keeps
 * the signals of attempts under way behind a mutex, raises each one on close, and refuses new ones
 * once closed.
 */
#include "db/connect_attempts.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace korvane::db {

namespace asio = boost::asio;

CloseSignal::CloseSignal(asio::any_io_executor executor)
    : timer_(std::move(executor), std::chrono::steady_clock::time_point::max()) {}

void CloseSignal::raise() {
  // The timer is touched on its own executor only: the caller's strand.
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    // Setting the expiry aborts a pending wait, whose error as_tuple in heard keeps from throwing.
    self->timer_.expires_at(std::chrono::steady_clock::time_point::min());
  });
}

asio::awaitable<void> CloseSignal::heard() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }

bool ConnectAttempts::add(std::shared_ptr<CloseSignal> signal) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  signals_.push_back(std::move(signal));
  return true;
}

void ConnectAttempts::remove(const CloseSignal* signal) {
  std::lock_guard lock(mutex_);
  std::erase_if(signals_, [&](const auto& held) { return held.get() == signal; });
}

void ConnectAttempts::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& signal : signals_) signal->raise();
}

}  // namespace korvane::db
