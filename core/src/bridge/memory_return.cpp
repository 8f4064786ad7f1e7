#include "bridge/memory_return.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "async/blocking.h"
#include "async/runtime.h"
#include "async/strands.h"
#include "bridge/handler.h"
#include "util/big_blocks.h"
#include "util/heap.h"
#include "util/process_wide.h"

namespace korvane::bridge {

namespace {

namespace asio = boost::asio;

// Long enough for what a close leaves to its session's threads (an SSH
// goodbye, a desktop's teardown) to be over in the usual case, short enough
// that the memory is back before the user looks.
constexpr auto kSettle = std::chrono::seconds(2);

// A message whose many small blocks add up to this much (large blocks are
// mappings of their own, util/big_blocks.h) is followed by a give-back.
constexpr size_t kLargeMessage = size_t{4} << 20;

// One timer for the process: each close or large reply pushes it back, so a
// burst of them (every tab of a window closing) is followed by one
// give-back.
struct AfterFreeing {
  asio::strand<asio::any_io_executor> strand = new_strand(BridgeHandler::get().runtime().executor());
  asio::steady_timer timer{strand};
  std::atomic<size_t> given_back{0};
};

// The runtime's threads have no idle moment of their own to hand back the
// tops of their arenas at, so each is tapped: a tap taken by a thread that
// gave back already passes on after a moment, for an idle thread to take.
// The pause's end is a tap too: it runs on the thread that waits in the
// reactor, which the posted taps go to only when no other thread is idle,
// and which a quiet runtime leaves there throughout.
constexpr int kTapPasses = 20;
constexpr auto kTapPause = std::chrono::milliseconds(5);

void tap(asio::any_io_executor runtime, int passes) {
  asio::post(runtime, [runtime, passes] {
    if (heap::give_back_thread_top_if_asked() || passes == 0) return;
    auto pause = std::make_shared<asio::steady_timer>(runtime, kTapPause);
    pause->async_wait([runtime, passes, pause](const boost::system::error_code&) {
      if (!heap::give_back_thread_top_if_asked()) tap(runtime, passes - 1);
    });
  });
}

void give_back_once_settled() {
  auto& after = process_wide<AfterFreeing>();
  asio::post(after.strand, [&after] {
    // Pushing the time back ends the wait in progress with an error.
    after.timer.expires_after(kSettle);
    after.timer.async_wait([&after](const boost::system::error_code& error) {
      if (error) return;
      submit_blocking([&after] {
        big_blocks::library().drop_kept();
        heap::give_back_free_memory();
        heap::ask_threads_to_give_back();
        BridgeHandler::get().pool().wake_idle();
        AsyncRuntime& runtime = BridgeHandler::get().runtime();
        for (size_t k = 0; k < runtime.threads(); ++k) tap(runtime.executor(), kTapPasses);
        ++after.given_back;
      });
    });
  });
}

}  // namespace

void give_back_memory_after_close() { give_back_once_settled(); }

void give_back_memory_after_post(size_t bytes) {
  if (bytes >= kLargeMessage) give_back_once_settled();
}

size_t memory_given_back() { return process_wide<AfterFreeing>().given_back.load(); }

}  // namespace korvane::bridge
