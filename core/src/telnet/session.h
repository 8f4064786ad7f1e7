// Telnet sessions: the process-wide table the GUI's calls look sessions up
// in, keyed by the GUI's session id, and one task per connection on the
// async runtime that owns the socket.
//
// A session's task and the GUI's calls meet only in two bounded queues: wire
// bytes going to the server (keystrokes, window sizes) and terminal data
// coming from it, one chunk per socket read. The GUI polls for output; when
// it stops polling the output queue fills and the task stops reading, so the
// server's data waits in the TCP buffers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "models.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::telnet {

inline constexpr size_t kRequestQueueCapacity = 256;
inline constexpr size_t kOutputQueueCapacity = 1024;
inline constexpr size_t kReadSize = 4096;

struct WindowSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
};

// Something to write to the server, already in wire form. A window-size
// report also tells the task the size to give when the server asks later.
struct Request {
  Bytes wire;
  std::optional<WindowSize> window;
};

// Connects and starts the session's task; a session already stored under
// `id` is replaced (and its connection closed). Fails with the resolver's
// or the socket's text.
boost::asio::awaitable<Result<void>> connect(std::string id, FfiTelnetConfig config);

enum class SendFailure { NotFound, Closed };
// Queues `request`, waiting while the queue is full.
boost::asio::awaitable<Result<void, SendFailure>> send(std::string id, Request request);

// Everything received so far, without waiting; absent for an unknown id.
// A session whose connection has ended stays until its last output has been
// taken here.
std::optional<Bytes> take_output(const std::string& id);

// Drops the session, closing its connection; false for an unknown id.
bool remove(const std::string& id);

// True while the session's connection is open.
bool is_connected(const std::string& id);

}  // namespace korvane::telnet
