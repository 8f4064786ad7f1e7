// A first-in first-out queue of bytes: appended at the back, taken from the
// front in pieces of any size. Taking moves an offset rather than the bytes
// behind it, so draining a large queue a window at a time stays linear; the
// taken part is dropped once it outweighs what is left, which keeps every
// byte's moves bounded. A large queue's block is a mapping of its own
// (util/big_blocks.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/big_blocks.h"

namespace korvane {

class ByteQueue {
 public:
  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return head_ == bytes_.size(); }
  // What is queued, oldest first, in one piece; valid until the next change.
  std::span<const uint8_t> front() const { return {bytes_.data() + head_, size()}; }

  void append(std::span<const uint8_t> more) {
    if (head_ > 0 && head_ >= size()) compact();
    bytes_.insert(bytes_.end(), more.begin(), more.end());
  }
  // Drops the first n bytes (at most what is queued).
  void consume(size_t n) {
    head_ += n < size() ? n : size();
    if (empty()) clear();
  }
  // Empties the queue, returning a large block to the system: a queue that
  // once held a big transfer must not keep its peak for the rest of a
  // long-lived channel.
  void clear() {
    if (bytes_.capacity() > kKeptCapacity) {
      Block().swap(bytes_);
    } else {
      bytes_.clear();
    }
    head_ = 0;
  }

 private:
  static constexpr size_t kKeptCapacity = size_t{1} << 20;

  void compact() {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  using Block = std::vector<uint8_t, BigBlockAllocator<uint8_t>>;
  Block bytes_;
  size_t head_ = 0;
};

}  // namespace korvane
