// Why the tool call being served should stop early: the client cancelled it
// or the server's input ended. Set once by the request loop, awaited by the
// tools that run commands.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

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

 private:
  // Nothing is ever sent on it: stop() closes it, which completes every
  // receive then waiting and every later one at once, and publishes the
  // reason written before.
  mutable boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> stopped_;
  std::string reason_;
};

}  // namespace korvane::mcp
