// Large blocks handed to the GUI come back here when its runtime lets go of
// them, and the next block of about the same size is taken from them instead
// of a fresh one: a fresh picture-sized block costs the kernel a page fault
// and a cleared page for every 4 KiB of it, each time. Blocks are kept only
// while something holds a kept_blocks::Use (a remote-desktop session), at
// most a few, and all are freed when the last Use ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

namespace korvane::kept_blocks {

// Smaller blocks are not worth keeping: malloc serves them from memory it has.
inline constexpr size_t kMinSize = size_t{1} << 20;
inline constexpr size_t kMaxKept = 2;

class Use {
 public:
  Use();
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
};

// A block of `size` bytes whose contents are undefined: a kept one that fits
// without wasting more than a quarter of it, or a new one.
Bytes take(size_t size);

// The GUI's runtime is done with a block of ours of `capacity` bytes (from
// util/big_blocks): kept while a Use is held and there is room, given back
// otherwise.
void give_back(void* block, size_t capacity);

// How many blocks are kept now.
size_t kept();

}  // namespace korvane::kept_blocks
