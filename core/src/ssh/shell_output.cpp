/*
 * Routes shell output. Shell numbers decide which channel events count, and output goes straight
 * to the sink or into a capped deque of chunks until attach flushes it. Each method holds the
 * mutex for its whole body. A sink being replaced or ended is moved into a local declared before
 * the lock, so it is destroyed after the lock is released.
 */
#include "ssh/shell_output.h"

namespace korvane::ssh {

uint64_t ShellOutput::new_shell_number() {
  std::lock_guard lock(mutex_);
  // Pre-increment makes the first number 1, so 0 never names a shell and stands for none in
  // current_ and opening_.
  return ++next_number_;
}

void ShellOutput::begin_opening(uint64_t shell) {
  std::lock_guard lock(mutex_);
  opening_ = shell;
}

void ShellOutput::opened(uint64_t shell) {
  std::lock_guard lock(mutex_);
  // An opening superseded by a later begin_opening is ignored. end_ is reset so that an earlier
  // shell's exit does not show.
  if (opening_ != shell) return;
  opening_ = 0;
  current_ = shell;
  end_ = {};
}

void ShellOutput::opening_failed(uint64_t shell) {
  std::lock_guard lock(mutex_);
  if (opening_ == shell) opening_ = 0;
}

void ShellOutput::forget_shell() {
  std::lock_guard lock(mutex_);
  current_ = 0;
  opening_ = 0;
}

void ShellOutput::deliver(uint64_t shell, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!is_current(shell) || bytes.empty()) return;
  if (sink_) {
    if (sink_->push(Bytes(bytes))) return;
    // The GUI dropped its stream: this chunk and what follows wait for the
    // next attach.
    sink_.reset();
  }
  buffer(bytes);
}

void ShellOutput::exit_status(uint64_t shell, uint32_t status) {
  std::lock_guard lock(mutex_);
  if (shell == current_ && shell != 0) end_.exit_status = status;
}

void ShellOutput::closed(uint64_t shell) {
  std::unique_ptr<OutputSink> released;
  std::lock_guard lock(mutex_);
  if (shell != current_ || shell == 0) return;
  end_.ended = true;
  released = std::move(sink_);
}

void ShellOutput::buffer(std::span<const uint8_t> bytes) {
  buffer_.emplace_back(bytes.begin(), bytes.end());
  buffered_ += bytes.size();
  // Trims from the oldest chunk. If the cap is exceeded by 100 bytes and the front chunk holds
  // 300, its first 100 bytes are erased. A front chunk of 60 is popped instead, and trimming goes
  // on with the next.
  while (buffered_ > kBufferCap) {
    auto& front = buffer_.front();
    size_t excess = buffered_ - kBufferCap;
    if (front.size() <= excess) {
      buffered_ -= front.size();
      buffer_.pop_front();
    } else {
      front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(excess));
      buffered_ -= excess;
    }
  }
}

Bytes ShellOutput::join_buffer() const {
  Bytes all;
  all.reserve(buffered_);
  for (const auto& chunk : buffer_) all.append(chunk.data(), chunk.size());
  return all;
}

void ShellOutput::attach(std::unique_ptr<OutputSink> sink) {
  std::unique_ptr<OutputSink> released;
  std::lock_guard lock(mutex_);
  if (buffered_ > 0) {
    if (!sink->push(join_buffer())) return;  // the bytes stay for the next reader; the sink goes
    buffer_.clear();
    buffered_ = 0;
  }
  if (end_.ended) return;  // `sink` goes out of scope: its stream ends after the flush
  released = std::exchange(sink_, std::move(sink));
}

Bytes ShellOutput::take_buffered() {
  std::lock_guard lock(mutex_);
  Bytes all = join_buffer();
  buffer_.clear();
  buffered_ = 0;
  return all;
}

std::optional<int64_t> ShellOutput::exit_code() {
  std::lock_guard lock(mutex_);
  if (!end_.ended) return std::nullopt;
  return end_.exit_status ? static_cast<int64_t>(*end_.exit_status) : int64_t{-1};
}

}  // namespace korvane::ssh
