/*
 * stop() stores the reason and then closes the channel; stopped() waits on a receive that the
 * close ends, then returns the stored reason.
 */
#include "call_stop.h"

#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace korvane::mcp {

namespace asio = boost::asio;

void CallStop::stop(std::string reason) {
  // Once the channel is closed the first reason stays, and later calls return here.
  if (!stopped_.is_open()) return;
  reason_ = std::move(reason);
  stopped_.close();
}

asio::awaitable<std::string> CallStop::stopped() const {
  boost::system::error_code ec;
  co_await stopped_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec != asio::experimental::error::channel_closed) throw boost::system::system_error(ec);  // cancelled
  co_return reason_;
}

}  // namespace korvane::mcp
