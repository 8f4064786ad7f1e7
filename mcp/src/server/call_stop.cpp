/*
 * Signals and awaits the early stop of a tool call through a channel that is only ever closed, and
 * races a call's work against that stop. Whichever side of the race finishes first decides the
 * result, and the other side is cancelled and awaited.
 */
#include "server/call_stop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace korvane::mcp {

namespace asio = boost::asio;

void CallStop::stop(std::string reason) {
  // A closed channel means stop() has already run, so only the first reason is kept.
  if (!stopped_.is_open()) return;
  reason_ = std::move(reason);
  stopped_.close();
}

asio::awaitable<std::string> CallStop::stopped() const {
  boost::system::error_code ec;
  co_await stopped_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // Closing is the only normal end of this wait; any other code, such as the wait's own
  // cancellation, is thrown.
  if (ec != asio::experimental::error::channel_closed) throw boost::system::system_error(ec);  // cancelled
  co_return reason_;
}

namespace {

// `work` as a task that never throws: a race that loses a task to an
// exception waits for the other one, and the stop may never come.
asio::awaitable<void> to_its_end(asio::awaitable<void> work, std::exception_ptr& thrown) {
  // Without this, the first co_await after the race cancels the work would throw instead of
  // letting the work unwind.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await std::move(work);
  } catch (...) {
    thrown = std::current_exception();
  }
}

asio::awaitable<std::string> on_stopped(const CallStop& stop, std::function<void()> on_stop) {
  std::string reason = co_await stop.stopped();
  if (on_stop) on_stop();
  co_return reason;
}

}  // namespace

asio::awaitable<std::optional<std::string>> stopped_during(asio::awaitable<void> work, const CallStop& stop,
                                                           std::function<void()> on_stop) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr thrown;
  auto first = co_await (to_its_end(std::move(work), thrown) || on_stopped(stop, std::move(on_stop)));
  // Index 1 is on_stopped: the stop came first, and the work's outcome is dropped.
  if (first.index() == 1) co_return std::get<1>(std::move(first));
  if (thrown) std::rethrow_exception(thrown);
  co_return std::nullopt;
}

}  // namespace korvane::mcp
