// The bounded path from a port's reader thread to serial_read: byte chunks
// in arrival order. A full queue makes the reader wait, and so stop reading
// the device, until the GUI drains it or the queue is closed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "util/bytes.h"

namespace korvane::serial {

class ChunkQueue {
 public:
  explicit ChunkQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room; false once the queue is closed.
  bool push(Bytes chunk) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || chunks_.size() < capacity_; });
    if (closed_) return false;
    chunks_.push_back(std::move(chunk));
    return true;
  }

  // Everything queued at this moment, concatenated in order; never waits.
  Bytes take_all() {
    Bytes all;
    {
      std::lock_guard lock(mutex_);
      for (const Bytes& chunk : chunks_) all.append(chunk.span());
      chunks_.clear();
    }
    room_.notify_all();
    return all;
  }

  // Unread chunks are dropped and a waiting push gives up.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      chunks_.clear();
    }
    room_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Bytes> chunks_;
  bool closed_ = false;
};

}  // namespace korvane::serial
