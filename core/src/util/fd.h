// Descriptor helpers: UniqueFd, the sole owner of a descriptor; StopSignal,
// a stop request that a thread waiting in poll() wakes up for; write_all()
// for non-blocking descriptors.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <cerrno>
#include <string>
#include <utility>

#include "util/files.h"
#include "util/result.h"

namespace korvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// What a wait that reached its limit reports.
inline constexpr const char* kTimedOut = "Operation timed out";

class StopSignal {
 public:
  static Result<std::shared_ptr<StopSignal>> open() {
    UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event) return Err{files::error_text(errno)};
    return std::shared_ptr<StopSignal>(new StopSignal(std::move(event)));
  }

  void request() {
    stopped_.store(true);
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
  }
  bool requested() const { return stopped_.load(); }
  // Readable once a stop was requested; polled beside the real work.
  int fd() const { return event_.get(); }

 private:
  explicit StopSignal(UniqueFd event) : event_(std::move(event)) {}
  std::atomic<bool> stopped_{false};
  UniqueFd event_;
};

// Writes every byte to a non-blocking descriptor. While it takes nothing,
// waits at most `stall_limit` (negative: without limit) and gives up with
// EIO's text once `stop` (optional) is raised. A descriptor that reports a
// hang-up or an error, before the first byte or while the write waits, ends
// it at once with EIO's text (EBADF's for one that is not open): the master
// of a pseudo-terminal whose program has gone takes bytes into buffers nobody
// will read until they fill, and then answers every write with EAGAIN and
// every poll with POLLHUP. Other errors are the OS's own.
inline Result<void> write_all(int fd, std::span<const uint8_t> data, std::chrono::milliseconds stall_limit,
                              const StopSignal* stop) {
  auto hang_up_error = [](short revents) {
    if (revents & POLLNVAL) return EBADF;
    return (revents & (POLLHUP | POLLERR)) ? EIO : 0;
  };
  pollfd waits[2] = {{fd, POLLOUT, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
  if (::poll(waits, 1, 0) > 0 && hang_up_error(waits[0].revents)) {
    return Err{files::error_text(hang_up_error(waits[0].revents))};
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Err{files::error_text(errno)};
    int ready = ::poll(waits, 2, static_cast<int>(stall_limit.count()));
    if (ready == 0) return Err{std::string(kTimedOut)};
    if (ready < 0 && errno != EINTR) return Err{files::error_text(errno)};
    if (waits[1].revents != 0) return Err{files::error_text(EIO)};
    if (int error = hang_up_error(waits[0].revents)) return Err{files::error_text(error)};
  }
  return {};
}

}  // namespace korvane
