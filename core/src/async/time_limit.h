// Bounding a wait: `co_await within(limit, op)` races `op` against a timer
// with asio's awaitable operators, so whichever ends first cancels the other
// and nothing is left running behind the caller's back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace korvane {

// `op`'s result, or nothing when `limit` passed first. `op` is then
// cancelled, and this returns once it has stopped: an operation that cannot
// be cancelled (a name lookup) is waited for.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// The same for an operation that yields nothing: whether it ended in time.
inline boost::asio::awaitable<bool> within(std::chrono::steady_clock::duration limit,
                                           boost::asio::awaitable<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  co_return outcome.index() == 0;
}

}  // namespace korvane
