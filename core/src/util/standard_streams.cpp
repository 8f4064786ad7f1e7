#include "util/standard_streams.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace korvane {

namespace {

using Clock = std::chrono::steady_clock;

// How long a text waits in all for a reader that is behind. A terminal or a
// log collector that is reading takes 64 KiB of backlog in far less; one that
// has stopped costs the calling thread this once (see `stalled`).
constexpr auto kRoomWait = std::chrono::milliseconds(100);

// SIGPIPE blocked on the calling thread while the object lives. A write to a
// pipe whose reader has gone raises it on the writing thread, where it stays
// pending while blocked, and is taken back before the mask is restored, as
// libpq does for its sockets; one that was pending before the write may be
// the host's own and is left alone.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    if (raised_ && !was_pending_) {
      const timespec at_once{};
      while (::sigtimedwait(&pipe_, nullptr, &at_once) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

  void raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t before_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// One text at a time, so that texts from several threads stay whole and a
// stall one of them met is seen by the next.
std::mutex writing;
// Per stream: the last wait for room was in vain, and nothing went through
// since. Texts then do not wait, so that a reader that stopped does not slow
// every thread that logs.
bool stalled[2] = {false, false};

void write_locked(int fd, bool& stall, std::string_view text) {
  SigpipeHeld held;
  const auto deadline = Clock::now() + (stall ? Clock::duration::zero() : Clock::duration(kRoomWait));
  while (!text.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd room{fd, POLLOUT, 0};
    const int ready = ::poll(&room, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      stall = true;
      return;
    }
    if (ready < 0 || !(room.revents & POLLOUT)) return;  // not open, or a full pipe whose reader has gone
    // A pipe with room takes up to PIPE_BUF bytes without waiting; a larger
    // write could wait for the reader to take more.
    const ssize_t n = ::write(fd, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) held.raised();
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
  stall = false;
}

}  // namespace

void write_standard(StandardStream stream, std::string_view text) {
  const int saved_errno = errno;
  {
    std::lock_guard lock(writing);
    const bool output = stream == StandardStream::Output;
    write_locked(output ? STDOUT_FILENO : STDERR_FILENO, stalled[output ? 0 : 1], text);
  }
  errno = saved_errno;
}

}  // namespace korvane
