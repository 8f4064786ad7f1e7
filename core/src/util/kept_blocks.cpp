/*
 * Keeps up to kMaxKept large blocks in one process-wide list while any Use is alive, and take
 * reuses one that fits. give_back files a block there or passes it to big_blocks. The last Use to
 * end empties the list and returns its blocks to big_blocks outside the lock.
 */
#include "util/kept_blocks.h"

#include <mutex>
#include <vector>

#include "util/big_blocks.h"
#include "util/process_wide.h"

namespace korvane::kept_blocks {

namespace {

struct Block {
  void* data = nullptr;
  size_t capacity = 0;
};

struct Kept {
  std::mutex mutex;
  size_t users = 0;
  std::vector<Block> blocks;
};

Kept& state() { return process_wide<Kept>(); }

}  // namespace

Use::Use() {
  Kept& k = state();
  std::lock_guard lock(k.mutex);
  ++k.users;
}

Use::~Use() {
  Kept& k = state();
  std::vector<Block> freed;
  {
    std::lock_guard lock(k.mutex);
    // Swapping the list out under the lock and freeing the blocks afterwards keeps big_blocks'
    // work off the mutex.
    if (--k.users == 0) freed.swap(k.blocks);
  }
  for (const Block& block : freed) big_blocks::give_back(block.data, block.capacity);
}

Bytes take(size_t size) {
  if (size >= kMinSize) {
    Kept& k = state();
    std::lock_guard lock(k.mutex);
    for (auto it = k.blocks.begin(); it != k.blocks.end(); ++it) {
      // A block fits when its capacity is at least size and the waste is at most a quarter of it.
      // A 4 MiB block serves 3 MiB (1 MiB waste, not above 1 MiB) but not 2.9 MiB.
      if (it->capacity < size || it->capacity - size > it->capacity / 4) continue;
      const Block block = *it;
      k.blocks.erase(it);
      return Bytes::adopt(static_cast<uint8_t*>(block.data), size, block.capacity);
    }
  }
  return Bytes::adopt(static_cast<uint8_t*>(big_blocks::take(size)), size);
}

void give_back(void* block, size_t capacity) {
  if (block == nullptr) return;
  if (capacity >= kMinSize) {
    Kept& k = state();
    std::lock_guard lock(k.mutex);
    if (k.users > 0 && k.blocks.size() < kMaxKept) {
      k.blocks.push_back({block, capacity});
      return;
    }
  }
  big_blocks::give_back(block, capacity);
}

size_t kept() {
  Kept& k = state();
  std::lock_guard lock(k.mutex);
  return k.blocks.size();
}

}  // namespace korvane::kept_blocks
