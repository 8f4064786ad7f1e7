// The connections a database client is making, which closing the client
// ends: a connect into a network gone silent would otherwise go on to its
// limit after the user closed the connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::db {

// Raised from any thread, heard on the strand of the call that waits for it.
class CloseSignal : public std::enable_shared_from_this<CloseSignal> {
 public:
  explicit CloseSignal(boost::asio::any_io_executor executor);
  // From any thread; a wait that starts later ends at once.
  void raise();
  // Returns once the signal was raised (or when the wait is cancelled).
  boost::asio::awaitable<void> heard();

 private:
  boost::asio::steady_timer timer_;
};

class ConnectAttempts {
 public:
  // `connect`'s outcome, or nothing when the client was closed before it
  // ended (`connect` is then cancelled).
  template <class T>
  boost::asio::awaitable<std::optional<T>> unless_closed(boost::asio::awaitable<T> connect) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto signal = std::make_shared<CloseSignal>(co_await boost::asio::this_coro::executor);
    if (!add(signal)) co_return std::nullopt;
    auto outcome = co_await (std::move(connect) || signal->heard());
    remove(signal.get());
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
  }
  // Ends every attempt under way, and those made later at once.
  void close();

 private:
  bool add(std::shared_ptr<CloseSignal> signal);
  void remove(const CloseSignal* signal);

  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::shared_ptr<CloseSignal>> signals_;
};

}  // namespace korvane::db
