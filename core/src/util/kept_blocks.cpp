#include "util/kept_blocks.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "util/process_wide.h"

namespace korvane::kept_blocks {

namespace {

struct Kept {
  std::mutex mutex;
  size_t users = 0;
  std::vector<void*> blocks;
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
  std::vector<void*> freed;
  {
    std::lock_guard lock(k.mutex);
    if (--k.users == 0) freed.swap(k.blocks);
  }
  for (void* block : freed) std::free(block);
}

Bytes take(size_t size) {
  if (size >= kMinSize) {
    Kept& k = state();
    std::lock_guard lock(k.mutex);
    for (auto it = k.blocks.begin(); it != k.blocks.end(); ++it) {
      const size_t usable = malloc_usable_size(*it);
      if (usable < size || usable - size > usable / 4) continue;
      void* block = *it;
      k.blocks.erase(it);
      return Bytes::adopt(static_cast<uint8_t*>(block), size);
    }
  }
  Bytes out = Bytes::adopt(static_cast<uint8_t*>(std::malloc(size)), size);
  if (size != 0 && out.empty()) throw std::bad_alloc();
  return out;
}

void give_back(void* block) {
  if (block == nullptr) return;
  if (malloc_usable_size(block) >= kMinSize) {
    Kept& k = state();
    std::lock_guard lock(k.mutex);
    if (k.users > 0 && k.blocks.size() < kMaxKept) {
      k.blocks.push_back(block);
      return;
    }
  }
  std::free(block);
}

size_t kept() {
  Kept& k = state();
  std::lock_guard lock(k.mutex);
  return k.blocks.size();
}

}  // namespace korvane::kept_blocks
