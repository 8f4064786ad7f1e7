// Why the tool call being served should stop early: the client cancelled it
// or the server's input ended. Set once by the request loop, awaited by the
// tools that run commands, connect to hosts or wait for the desktop
// application.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <functional>
#include <optional>
#include <string>

namespace korvane::mcp {

class CallStop {
 public:
  explicit CallStop(boost::asio::any_io_executor executor) : stopped_(std::move(executor), 0) {}

  // The first reason wins; later ones are ignored.
  void stop(std::string reason);
  // Completes with the reason once stop() has been called (at once if it
  // has been); cancellable.
  boost::asio::awaitable<std::string> stopped() const;
  // Whether stop() has been called.
  bool requested() const { return !stopped_.is_open(); }

 private:
  // Nothing is ever sent on it: stop() closes it, which completes every
  // receive then waiting and every later one at once, and publishes the
  // reason written before.
  mutable boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> stopped_;
  std::string reason_;
};

// Runs `work` to its end unless the call is stopped first. Then `on_stop`
// runs, and `work` is cancelled (the SSH layer aborts the connection it
// waits on) and awaited while it unwinds along its own path: its co_awaits
// no longer throw for the cancellation. What
// `work` throws after the stop is dropped with the call's unsent result.
// The stop's reason when it came first.
boost::asio::awaitable<std::optional<std::string>> stopped_during(boost::asio::awaitable<void> work, const CallStop& stop,
                                            std::function<void()> on_stop = {});

}  // namespace korvane::mcp
