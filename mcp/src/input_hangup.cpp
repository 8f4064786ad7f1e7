#include "input_hangup.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "util/process_wide.h"

namespace korvane::mcp {

namespace asio = boost::asio;

namespace {

// Nothing is ever sent on it: the watch closes it at the hang-up, which ends
// every receive then waiting and every later one at once.
using Closed = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Watch {
  std::once_flag started;
  // The watching thread closes the channel under the lock, and only while
  // it is there: the channel belongs to the runtime, which ends before the
  // process does, while the thread waits on in poll.
  std::mutex lock;
  std::unique_ptr<Closed> closed;
};

// Waits for the writer's end of a pipe to close (POLLHUP) or the peer of a
// socket to shut down its sending (POLLRDHUP). Only those are asked for, so
// a line waiting to be read does not wake it.
void wait_for_hangup() {
  for (;;) {
    pollfd p{STDIN_FILENO, POLLRDHUP, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))) return;
  }
}

}  // namespace

asio::awaitable<void> input_hung_up() {
  Watch& watch = process_wide<Watch>();
  auto executor = co_await asio::this_coro::executor;
  std::call_once(watch.started, [&] {
    watch.closed = std::make_unique<Closed>(executor, 0);
    // Blocks in poll for the life of the process, as the reader of standard
    // input does.
    std::thread([&watch] {
      wait_for_hangup();
      std::lock_guard held(watch.lock);
      if (watch.closed) watch.closed->close();
    }).detach();
  });
  Closed* closed = nullptr;
  {
    std::lock_guard held(watch.lock);
    closed = watch.closed.get();
  }
  boost::system::error_code ec;
  co_await closed->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec != asio::experimental::error::channel_closed) throw boost::system::system_error(ec);  // cancelled
}

void forget_input_hangup() {
  Watch& watch = process_wide<Watch>();
  std::lock_guard held(watch.lock);
  watch.closed.reset();
}

}  // namespace korvane::mcp
