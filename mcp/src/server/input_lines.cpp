#include "server/input_lines.h"

#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "server/request_line.h"

namespace korvane::mcp {

namespace asio = boost::asio;

namespace {

// Lines read ahead of the request loop; the thread waits while this many
// are unread (each may be as long as a request line may be).
constexpr size_t kLinesAhead = 4;

}  // namespace

// Between the reading thread and next(). The thread reads with plain
// blocking reads: standard input's open file is shared with the assistant's
// end, so its blocking mode is left alone.
struct InputLines::Shared {
  std::mutex lock;
  std::condition_variable room;  // a line was taken, or the reader has gone
  std::deque<Line> lines;
  bool ended = false;  // end of input or a read failure: no more lines
  bool reader_gone = false;
  // Rung (never waited on by the thread) when a line or the end comes, and
  // by wakers; the runtime owns it, so it goes with the InputLines, under
  // the lock: the reader and a waker may ring after that.
  std::unique_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> doorbell;

  // Queues a line, waiting for room; false once nobody reads any more.
  bool put(Line line) {
    std::unique_lock held(lock);
    room.wait(held, [&] { return lines.size() < kLinesAhead || reader_gone; });
    if (reader_gone) return false;
    lines.push_back(std::move(line));
    doorbell->try_send(boost::system::error_code{});
    return true;
  }

  void end() {
    std::lock_guard held(lock);
    ended = true;
    if (doorbell) doorbell->try_send(boost::system::error_code{});
  }

  // Reads standard input through an 8 KiB buffer into lines.
  void read_all() {
    char buffer[8192];
    Line line;
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 && (line.too_long || !line.text.empty()) && !put(std::move(line))) return;
        return end();
      }
      std::string_view chunk(buffer, static_cast<size_t>(n));
      for (;;) {
        size_t lf = chunk.find('\n');
        std::string_view part = chunk.substr(0, lf);
        chunk.remove_prefix(lf == std::string_view::npos ? chunk.size() : lf + 1);
        if (!line.too_long && line.text.size() + part.size() > kMaxRequestLine + 1) {  // + 1: a CR before the LF
          line.too_long = true;
          std::string().swap(line.text);
        }
        if (!line.too_long) line.text.append(part);
        if (lf == std::string_view::npos) break;
        if (line.text.ends_with('\r')) line.text.pop_back();
        if (line.text.size() > kMaxRequestLine) {
          line.too_long = true;
          std::string().swap(line.text);
        }
        if (!put(std::exchange(line, {}))) return;
      }
    }
  }
};

InputLines::InputLines(asio::any_io_executor executor) : shared_(std::make_shared<Shared>()) {
  shared_->doorbell =
      std::make_unique<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(executor, 1);
  // Blocks in read for as long as the assistant keeps its end open, which
  // may be longer than the request loop runs.
  std::thread([shared = shared_] { shared->read_all(); }).detach();
}

InputLines::~InputLines() {
  std::lock_guard held(shared_->lock);
  shared_->reader_gone = true;
  shared_->doorbell.reset();
  shared_->room.notify_all();
}

std::optional<Line> InputLines::take() {
  std::lock_guard held(shared_->lock);
  if (shared_->lines.empty()) return std::nullopt;
  Line line = std::move(shared_->lines.front());
  shared_->lines.pop_front();
  shared_->room.notify_all();
  return line;
}

bool InputLines::ended() {
  std::lock_guard held(shared_->lock);
  return shared_->ended && shared_->lines.empty();
}

asio::awaitable<void> InputLines::wait() {
  co_await shared_->doorbell->async_receive(asio::use_awaitable);
}

void InputLines::Waker::wake() const {
  std::lock_guard held(shared_->lock);
  if (shared_->doorbell) shared_->doorbell->try_send(boost::system::error_code{});
}

asio::awaitable<std::optional<Line>> InputLines::next() {
  for (;;) {
    if (auto line = take()) co_return line;
    if (ended()) co_return std::nullopt;
    co_await wait();
  }
}

}  // namespace korvane::mcp
