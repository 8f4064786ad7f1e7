// A first-in first-out queue of bytes: appended at the back, taken from the
// front in pieces of any size. Taking moves an offset rather than the bytes
// behind it, so draining a large queue a window at a time stays linear; the
// taken part is dropped once it outweighs what is left, which keeps every
// byte's moves bounded. A large queue's block is a mapping of its own
// (util/big_blocks.h); one refilled again and again grows through blocks
// kept from its earlier fills rather than fresh pages. The bytes are copied
// with memcpy: every byte a forward's client uploads passes through a queue,
// and a standard vector over a block of util/big_blocks copies them one
// element at a time, as it does for any allocator but its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "util/big_blocks.h"

namespace korvane {

class ByteQueue {
 public:
  ByteQueue() = default;
  ~ByteQueue() { big_blocks::give_back(block_, capacity_); }
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  size_t size() const { return end_ - head_; }
  bool empty() const { return head_ == end_; }
  // What is queued, oldest first, in one piece; valid until the next change.
  std::span<const uint8_t> front() const { return {block_ + head_, size()}; }

  void append(std::span<const uint8_t> more) {
    if (more.empty()) return;
    if (head_ > 0 && head_ >= size()) compact();
    if (capacity_ - end_ < more.size()) grow(end_ + more.size());
    std::memcpy(block_ + end_, more.data(), more.size());
    end_ += more.size();
  }
  // Drops the first n bytes (at most what is queued).
  void consume(size_t n) {
    head_ += std::min(n, size());
    if (empty()) clear();
  }
  // Empties the queue, returning a large block to the system: a queue that
  // once held a big transfer must not keep its peak for the rest of a
  // long-lived channel.
  void clear() {
    if (capacity_ > kKeptCapacity) {
      big_blocks::give_back(block_, capacity_);
      block_ = nullptr;
      capacity_ = 0;
    }
    head_ = end_ = 0;
  }

 private:
  static constexpr size_t kKeptCapacity = size_t{1} << 20;

  void compact() {
    std::memmove(block_, block_ + head_, size());
    end_ -= head_;
    head_ = 0;
  }
  // Twice the capacity at least, so that a growing queue is moved a bounded
  // number of times for each byte.
  void grow(size_t needed) {
    const size_t capacity = std::max(needed, 2 * capacity_);
    block_ = static_cast<uint8_t*>(big_blocks::resize(block_, capacity_, capacity));
    capacity_ = capacity;
  }

  uint8_t* block_ = nullptr;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t end_ = 0;
};

}  // namespace korvane
