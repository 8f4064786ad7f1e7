// An open serial device in raw mode, driven through termios directly so that
// any terminal device works, pseudo-terminals included. The descriptor is
// non-blocking: readers wait in poll(), and writers wait a bounded time so
// that a line held by flow control fails a write instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "serial/line_settings.h"
#include "util/result.h"
#include "util/fd.h"

namespace korvane::serial {

// How long a write waits for the line to take more bytes.
inline constexpr std::chrono::milliseconds kWriteTimeout{100};

class SerialPort {
 public:
  // Opens `path` and applies the line settings. The error is the operating
  // system's text.
  static Result<std::shared_ptr<SerialPort>> open(const std::string& path, const LineSettings& line);

  int fd() const { return fd_.get(); }

  // Writes every byte; fails when the line takes nothing for kWriteTimeout.
  Result<void> write_all(std::span<const uint8_t> data) const;
  // Waits until the kernel's output queue has gone to the device; fails
  // once the queue has not shrunk for drain_stall_limit().
  Result<void> drain() const;
  // One second, plus the time 64 characters (a large UART FIFO) take at the
  // line speed, so that slow lines are not mistaken for stalled ones.
  std::chrono::milliseconds drain_stall_limit() const;

 private:
  SerialPort(UniqueFd fd, uint32_t baud_rate) : fd_(std::move(fd)), baud_rate_(baud_rate) {}
  UniqueFd fd_;
  uint32_t baud_rate_;
};

}  // namespace korvane::serial
