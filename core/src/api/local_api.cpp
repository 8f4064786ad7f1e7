/*
 * Thin async wrappers over the local terminal module. Opening and writing run on the blocking pool
 * through run_blocking, while attaching output, resizing and closing call straight through. The
 * blocking jobs capture the arguments by reference, which holds because the coroutine frame
 * outlives each awaited job. Closing is followed by giving memory back to the system.
 */
#include "api/local_api.h"

#include "async/blocking.h"
#include "bridge/memory_return.h"
#include "local/local_terminal.h"

namespace korvane::api {

// Starting a program and writing to a terminal nobody reads may block; the
// other calls only take short locks.

boost::asio::awaitable<Result<void>> local_terminal_open(std::string session_id, std::optional<std::string> command,
                                                         std::optional<std::string> working_directory, int32_t cols,
                                                         int32_t rows) {
  // command and working_directory are passed on as optionals, so any default for an absent one is
  // chosen by local::open.
  co_return co_await run_blocking(
      [&] { return local::open(session_id, command, working_directory, cols, rows); });
}

boost::asio::awaitable<Result<void>> local_terminal_output_stream(std::string session_id,
                                                                  bridge::StreamSink<Bytes> sink) {
  co_return local::attach_output(session_id, std::move(sink));
}

boost::asio::awaitable<Result<void>> local_terminal_write(std::string session_id, Bytes data) {
  co_return co_await run_blocking([&] { return local::write(session_id, data); });
}

boost::asio::awaitable<Result<void>> local_terminal_resize(std::string session_id, int32_t cols, int32_t rows) {
  co_return local::resize(session_id, cols, rows);
}

boost::asio::awaitable<void> local_terminal_close(std::string session_id) {
  local::close(session_id);
  bridge::give_back_memory_after_close();
  co_return;
}

}  // namespace korvane::api
