#include "bridge/memory_return.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "async/blocking.h"
#include "async/strands.h"
#include "bridge/handler.h"
#include "util/heap.h"
#include "util/process_wide.h"

namespace korvane::bridge {

namespace {

namespace asio = boost::asio;

// Long enough for what a close leaves to its session's threads (an SSH
// goodbye, a desktop's teardown) to be over in the usual case, short enough
// that the memory is back before the user looks.
constexpr auto kSettle = std::chrono::seconds(2);

// One timer for the process: each close pushes it back, so a burst of
// closes (every tab of a window) is followed by one give-back.
struct AfterClose {
  asio::strand<asio::any_io_executor> strand = new_strand(BridgeHandler::get().runtime().executor());
  asio::steady_timer timer{strand};
};

}  // namespace

void give_back_memory_after_close() {
  auto& after = process_wide<AfterClose>();
  asio::post(after.strand, [&after] {
    // Pushing the time back ends the wait in progress with an error.
    after.timer.expires_after(kSettle);
    after.timer.async_wait([](const boost::system::error_code& error) {
      if (!error) submit_blocking(heap::give_back_free_memory);
    });
  });
}

}  // namespace korvane::bridge
